// The debug checks of thread rules: each lets through what its rule allows
// and aborts, naming the rule, on what it forbids.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "platform/thread_check.h"

namespace {

using threads::CallbackThread;
using threads::CheckedMutex;
using threads::CheckLockHeld;
using threads::HeldLocks;
using threads::OneAtATime;

template <typename Work>
void OnAnotherThread(Work work) {
    std::thread(work).join();
}

TEST(ThreadRuleChecks, EachAllowsWhatItsRuleAllowsAndAbortsOnTheRest) {
#if !OGGSTREAM_THREAD_CHECKS
    GTEST_SKIP() << "built without thread checks";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");

    // The library's thread: whichever calls first, until it is forgotten.
    CallbackThread audio;
    OnAnotherThread([&] {
        audio.Enter("audio");
        audio.Enter("audio");
        audio.Check("audio");
    });
    EXPECT_DEATH(audio.Enter("audio thread only"), "single-thread rule broken: audio thread only");
    EXPECT_DEATH(audio.Check("audio thread only"), "single-thread rule broken: audio thread only");
    audio.Forget();
    audio.Enter("audio");  // the next device's thread

    // A loop's lock: held by this thread through the wrapper (recursively),
    // or by the library's own thread while it runs a callback.
    int loop = 0;
    int otherLoop = 0;
    CallbackThread loopThread;
    EXPECT_DEATH(CheckLockHeld(&loop, loopThread, "lock held"), "lock rule broken: lock held");
    HeldLocks::Locked(&loop);
    HeldLocks::Locked(&loop);
    HeldLocks::Unlocking(&loop);
    CheckLockHeld(&loop, loopThread, "lock held");
    EXPECT_DEATH(CheckLockHeld(&otherLoop, loopThread, "lock held"), "lock rule broken");
    EXPECT_DEATH(OnAnotherThread([&] { CheckLockHeld(&loop, loopThread, "lock held"); }),
                 "lock rule broken");
    HeldLocks::Unlocking(&loop);
    EXPECT_DEATH(CheckLockHeld(&loop, loopThread, "lock held"), "lock rule broken");
    OnAnotherThread([&] {
        loopThread.Enter("loop");
        CheckLockHeld(&loop, loopThread, "lock held");
    });

    // A mutex in a lock order: held or not by this thread, whatever others do.
    CheckedMutex mutex;
    EXPECT_DEATH(mutex.CheckHeld("mutex held"), "lock rule broken: mutex held");
    {
        std::lock_guard<CheckedMutex> lock(mutex);
        mutex.CheckHeld("mutex held");
        EXPECT_DEATH(mutex.CheckNotHeld("mutex not held"), "lock rule broken: mutex not held");
        OnAnotherThread([&] { mutex.CheckNotHeld("mutex not held"); });
    }
    mutex.CheckNotHeld("mutex not held");

    // Turns: one thread at a time, which may enter again inside its own.
    OneAtATime object;
    {
        const auto turn = object.Enter("one at a time");
        const auto inner = object.Enter("one at a time");
        EXPECT_DEATH(OnAnotherThread([&] { const auto other = object.Enter("one at a time"); }),
                     "one-thread-at-a-time rule broken: one at a time");
    }
    OnAnotherThread([&] { const auto later = object.Enter("one at a time"); });
    const auto again = object.Enter("one at a time");
}

}  // namespace
