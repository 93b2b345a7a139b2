/*
 * Checks how threads are started with _beginthread and waited for with WaitForSingleObject. A wait
 * that returns WAIT_OBJECT_0 uses up the thread's handle, and later waits on it give WAIT_FAILED,
 * while a timeout leaves it usable. Most tests pass the thread a pointer to an atomic on their own
 * stack, so they must see it finish before that variable goes. Thread records are shared by the
 * whole process, so a test that leaves one behind breaks the count checked near the end.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/thread.h"
#include "tests/support/eventually.h"

namespace {

using test_support::Eventually;

using win32::_beginthread;
using win32::DWORD;
using win32::HANDLE;
using win32::INFINITE;
using win32::WAIT_FAILED;
using win32::WAIT_OBJECT_0;
using win32::WAIT_TIMEOUT;
using win32::WaitForSingleObject;

// The return type is unsigned, so the failure value is the largest integer; a test for less than
// zero would never catch it.
constexpr std::uintptr_t kStartFailed = static_cast<std::uintptr_t>(-1);

HANDLE AsHandle(std::uintptr_t value) { return reinterpret_cast<HANDLE>(value); }

// The cast from void* is unchecked: the argument must point to a std::atomic<int> that outlives
// the thread.
void Increment(void* counter) { static_cast<std::atomic<int>*>(counter)->fetch_add(1); }

// Keeps a thread running until the test decides otherwise; it may notice the flag only after its
// current sleep of 1 ms.
void SpinUntilSet(void* flag) {
    while (!static_cast<std::atomic<bool>*>(flag)->load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

TEST(ThreadTest, WaitSeesTheEndOnceAndTheHandleIsGoneAfterIt) {
    std::atomic<int> runs{0};
    const std::uintptr_t handle = _beginthread(Increment, 0, &runs);
    ASSERT_NE(handle, kStartFailed);
    ASSERT_NE(handle, 0u);
    EXPECT_EQ(WaitForSingleObject(AsHandle(handle), INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(WaitForSingleObject(AsHandle(handle), 0), WAIT_FAILED);
    // Even an endless wait has to return here, since nothing is left that could end it.
    EXPECT_EQ(WaitForSingleObject(AsHandle(handle), INFINITE), WAIT_FAILED);
}

TEST(ThreadTest, TimedWaitOnARunningThreadTimesOutThenSeesTheEnd) {
    std::atomic<bool> release{false};
    const std::uintptr_t handle = _beginthread(SpinUntilSet, 0, &release);
    ASSERT_NE(handle, kStartFailed);
    // The flag is still false, so the thread cannot have ended and both timeouts are certain,
    // whatever the scheduling.
    EXPECT_EQ(WaitForSingleObject(AsHandle(handle), 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(AsHandle(handle), 20), WAIT_TIMEOUT);
    release = true;
    DWORD result;
    do {
        result = WaitForSingleObject(AsHandle(handle), 100);
    } while (result == WAIT_TIMEOUT);
    EXPECT_EQ(result, WAIT_OBJECT_0);
}

TEST(ThreadTest, AThreadThatEndedLongAgoIsStillReportedEnded) {
    std::atomic<int> runs{0};
    const std::uintptr_t handle = _beginthread(Increment, 0, &runs);
    ASSERT_NE(handle, kStartFailed);
    // Watches the counter instead of the handle, because a successful wait would already use the
    // handle up.
    ASSERT_TRUE(Eventually([&] { return runs.load() == 1; }));
    // The counter rises before the thread function returns, and the wait below has a timeout of 0,
    // so the thread gets time to finish.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(WaitForSingleObject(AsHandle(handle), 0), WAIT_OBJECT_0);
}

TEST(ThreadTest, ValuesThatAreNoHandleFailAtOnce) {
    for (std::uintptr_t value :
         {std::uintptr_t{0}, std::uintptr_t{1}, std::uintptr_t{0x12345678}, kStartFailed}) {
        EXPECT_EQ(WaitForSingleObject(AsHandle(value), INFINITE), WAIT_FAILED) << value;
    }
}

TEST(ThreadTest, HandlesAreNeverReused) {
    std::vector<std::uintptr_t> seen;
    for (int i = 0; i < 20; ++i) {
        std::atomic<int> runs{0};
        const std::uintptr_t handle = _beginthread(Increment, 0, &runs);
        ASSERT_NE(handle, kStartFailed);
        // Earlier handles have all been waited for by now, so this catches a value handed out
        // again once its thread is gone.
        for (std::uintptr_t earlier : seen) ASSERT_NE(handle, earlier);
        seen.push_back(handle);
        ASSERT_EQ(WaitForSingleObject(AsHandle(handle), INFINITE), WAIT_OBJECT_0);
    }
}

TEST(ThreadTest, AFailedStartReturnsMinusOneAndRunsNothing) {
    std::atomic<int> runs{0};
    EXPECT_EQ(_beginthread(nullptr, 0, nullptr), kStartFailed);

    // Set after the null function's failure, so the two failures fall on the next two calls and
    // the third start succeeds; runs ends at 1, not 3.
    threads::test_hooks::FailNextThreadStarts(2);
    EXPECT_EQ(_beginthread(Increment, 0, &runs), kStartFailed);
    EXPECT_EQ(_beginthread(Increment, 0, &runs), kStartFailed);
    const std::uintptr_t third = _beginthread(Increment, 0, &runs);
    ASSERT_NE(third, kStartFailed);
    EXPECT_EQ(WaitForSingleObject(AsHandle(third), INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(runs.load(), 1);
}

TEST(ThreadTest, StartsWithAnyRequestedStackSize) {
    // One byte is too small for a real stack and 100000 is no multiple of a 4096-byte page; the
    // request must not make the start fail.
    for (unsigned stackSize : {1u, 100000u, 1u << 20}) {
        std::atomic<int> runs{0};
        const std::uintptr_t handle = _beginthread(Increment, stackSize, &runs);
        ASSERT_NE(handle, kStartFailed) << stackSize;
        EXPECT_EQ(WaitForSingleObject(AsHandle(handle), INFINITE), WAIT_OBJECT_0);
        EXPECT_EQ(runs.load(), 1);
    }
}

TEST(ThreadTest, DeferredStartRunsOnlyOnceWaitedFor) {
    std::atomic<int> runs{0};
    threads::test_hooks::DeferThreadStartsUntilWaited(true);
    const std::uintptr_t handle = _beginthread(Increment, 0, &runs);
    // Switched off before any assertion can leave the test, so later starts are not deferred; this
    // thread stays held back all the same.
    threads::test_hooks::DeferThreadStartsUntilWaited(false);
    ASSERT_NE(handle, kStartFailed);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(runs.load(), 0);
    EXPECT_EQ(WaitForSingleObject(AsHandle(handle), INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(runs.load(), 1);
}

TEST(ThreadTest, EndedThreadsNobodyWaitsForAreForgottenBeyondABound) {
    // Every earlier test waits for its threads.
    ASSERT_EQ(threads::test_hooks::ThreadRecordCount(), 0u);
    const std::size_t extra = 40;
    std::atomic<int> runs{0};
    std::vector<std::uintptr_t> handles;
    for (std::size_t i = 0; i < threads::kMaxUnwaitedThreads + extra; ++i) {
        const std::uintptr_t handle = _beginthread(Increment, 0, &runs);
        ASSERT_NE(handle, kStartFailed);
        handles.push_back(handle);
    }
    const auto total = static_cast<int>(handles.size());
    // More threads than the bound: the count falls to the bound only once all
    // of them have ended.
    ASSERT_TRUE(Eventually([&] {
        return threads::test_hooks::ThreadRecordCount() <= threads::kMaxUnwaitedThreads;
    })) << threads::test_hooks::ThreadRecordCount()
        << " records held";
    EXPECT_EQ(runs.load(), total);

    int ended = 0;
    int forgotten = 0;
    for (std::uintptr_t handle : handles) {
        // Which handles were forgotten is not assumed, only how many: the bound gives
        // WAIT_OBJECT_0 and the 40 extra give WAIT_FAILED.
        const DWORD result = WaitForSingleObject(AsHandle(handle), INFINITE);
        ASSERT_TRUE(result == WAIT_OBJECT_0 || result == WAIT_FAILED) << result;
        (result == WAIT_OBJECT_0 ? ended : forgotten) += 1;
    }
    EXPECT_EQ(static_cast<std::size_t>(ended), threads::kMaxUnwaitedThreads);
    EXPECT_EQ(static_cast<std::size_t>(forgotten), extra);
    EXPECT_EQ(threads::test_hooks::ThreadRecordCount(), 0u);
}

// Set from a static destructor that runs after the thread records' own
// static has gone, so the thread ends while the process is exiting.
std::atomic<bool> releaseAtExit{false};

// The pause after setting the flag lets the polling thread wake and end while the process is still
// exiting.
struct ReleaseAtExit {
    ~ReleaseAtExit() {
        releaseAtExit = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
};

TEST(ThreadDeathTest, ThreadsStillRunningAtExitDoNotBreakTheExit) {
    // This style runs the test binary afresh for the child, so no threads or records of earlier
    // tests are in it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            static ReleaseAtExit releaser;  // built before the first thread starts
            static std::atomic<bool> never{false};
            _beginthread(SpinUntilSet, 0, &never);
            _beginthread(SpinUntilSet, 0, &releaseAtExit);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
