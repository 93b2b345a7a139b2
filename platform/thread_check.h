// Debug checks of the thread rules that the code states in its comments.
// Each aborts, naming the rule, when the rule is broken. Built with
// OGGSTREAM_THREAD_CHECKS (debug builds and the test command's builds) each
// costs a thread-id compare or a few; without, each is empty and does
// nothing, so that a class can hold or derive from one at no cost.
//
// - ThreadCheck: "only one thread may do this", the thread that made it.
// - CallbackThread: "only the library's thread may do this" (an audio
//   callback's, a data loop's), a thread whose id is known only once it
//   calls: the first Enter records it.
// - HeldLocks and CheckLockHeld: "with the loop's lock held", for a lock
//   that a library owns and that the code takes through a wrapper of its
//   own, which tells HeldLocks of each lock and unlock; the library's own
//   thread holds the lock while it runs the callbacks. LibraryLock names
//   such a lock for clang's analysis.
// - CheckedMutex: a std::mutex that knows whether the calling thread holds
//   it, for a lock order ("no stream call with this mutex held"), and that
//   clang's thread-safety analysis knows as a lock (platform/
//   thread_annotations.h); MutexLock holds one for a scope.
// - OneAtATime: "one thread at a time", for an object that several threads
//   use in turn.
#pragma once

#include <mutex>

#include "platform/thread_annotations.h"

#if OGGSTREAM_THREAD_CHECKS
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#endif

namespace threads {

#if OGGSTREAM_THREAD_CHECKS

[[noreturn]] inline void RuleBroken(const char* kind, const char* rule) {
    std::fprintf(stderr, "%s rule broken: %s\n", kind, rule);
    std::abort();
}

class ThreadCheck {
public:
    void Check(const char* rule) const {
        if (std::this_thread::get_id() != owner_) RuleBroken("single-thread", rule);
    }

private:
    std::thread::id owner_ = std::this_thread::get_id();
};

class CallbackThread {
public:
    // Records the calling thread the first time (or the first time since
    // Forget); afterwards, aborts on any other.
    void Enter(const char* rule) {
        std::thread::id none;
        const std::thread::id self = std::this_thread::get_id();
        if (!thread_.compare_exchange_strong(none, self) && none != self)
            RuleBroken("single-thread", rule);
    }
    // Aborts unless the recorded thread calls.
    void Check(const char* rule) const {
        if (!IsCurrent()) RuleBroken("single-thread", rule);
    }
    bool IsCurrent() const { return thread_.load() == std::this_thread::get_id(); }
    // The library's thread has ended (a device closed); the next Enter
    // records its successor.
    void Forget() { thread_.store(std::thread::id()); }

private:
    std::atomic<std::thread::id> thread_{};
};

class HeldLocks {
public:
    static void Locked(const void* lock) {
        Held* entry = Find(lock);
        for (Held* free = Table(); !entry; ++free) {
            if (free == Table() + kMax) RuleBroken("lock", "a thread holds too many loop locks");
            if (free->depth == 0) entry = free;
        }
        entry->lock = lock;
        ++entry->depth;  // a lock may be recursive
    }
    static void Unlocking(const void* lock) {
        Held* entry = Find(lock);
        if (!entry) RuleBroken("lock", "a loop lock is released by a thread that does not hold it");
        --entry->depth;
    }
    // True when the calling thread holds `lock` through the wrapper.
    static bool HeldHere(const void* lock) { return Find(lock) != nullptr; }

private:
    struct Held {
        const void* lock;
        int depth;
    };
    static constexpr int kMax = 8;
    static Held* Table() {
        thread_local Held held[kMax] = {};
        return held;
    }
    static Held* Find(const void* lock) {
        for (Held* entry = Table(); entry != Table() + kMax; ++entry)
            if (entry->depth > 0 && entry->lock == lock) return entry;
        return nullptr;
    }
};

// Aborts unless the calling thread holds `lock` through its wrapper or is
// `libraryThread`, which holds it while it runs the callbacks.
inline void CheckLockHeld(const void* lock, const CallbackThread& libraryThread, const char* rule) {
    if (!HeldLocks::HeldHere(lock) && !libraryThread.IsCurrent()) RuleBroken("lock", rule);
}

class CAPABILITY("mutex") CheckedMutex {
public:
    void lock() ACQUIRE() {
        mutex_.lock();
        holder_.store(std::this_thread::get_id());
    }
    bool try_lock() TRY_ACQUIRE(true) {
        if (!mutex_.try_lock()) return false;
        holder_.store(std::this_thread::get_id());
        return true;
    }
    void unlock() RELEASE() {
        holder_.store(std::thread::id());
        mutex_.unlock();
    }
    void CheckHeld(const char* rule) const ASSERT_CAPABILITY(this) {
        if (holder_.load() != std::this_thread::get_id()) RuleBroken("lock", rule);
    }
    void CheckNotHeld(const char* rule) const {
        if (holder_.load() == std::this_thread::get_id()) RuleBroken("lock", rule);
    }

private:
    std::mutex mutex_;
    std::atomic<std::thread::id> holder_{};
};

class OneAtATime {
public:
    // Holds the turn for a scope. The same thread may enter again inside
    // it (a call that makes another).
    class Turn {
    public:
        Turn(OneAtATime& object, bool first) : object_(first ? &object : nullptr) {}
        ~Turn() {
            if (object_) object_->user_.store(std::thread::id());
        }
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;

    private:
        OneAtATime* object_;
    };

    // Aborts when another thread is inside.
    [[nodiscard]] Turn Enter(const char* rule) {
        std::thread::id none;
        const std::thread::id self = std::this_thread::get_id();
        if (user_.compare_exchange_strong(none, self)) return Turn(*this, true);
        if (none != self) RuleBroken("one-thread-at-a-time", rule);
        return Turn(*this, false);
    }

private:
    std::atomic<std::thread::id> user_{};
};

#else

class ThreadCheck {
public:
    void Check(const char*) const {}
};

class CallbackThread {
public:
    void Enter(const char*) {}
    void Check(const char*) const {}
    void Forget() {}
};

class HeldLocks {
public:
    static void Locked(const void*) {}
    static void Unlocking(const void*) {}
};

inline void CheckLockHeld(const void*, const CallbackThread&, const char*) {}

class CAPABILITY("mutex") CheckedMutex {
public:
    void lock() ACQUIRE() { mutex_.lock(); }
    bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }
    void CheckHeld(const char*) const ASSERT_CAPABILITY(this) {}
    void CheckNotHeld(const char*) const {}

private:
    std::mutex mutex_;
};

class OneAtATime {
public:
    struct Turn {
        ~Turn() {}  // so that a Turn held for its scope is no unused variable
    };
    Turn Enter(const char*) { return {}; }
};

#endif

// The analysis' name for a lock that a library owns (a main loop's), which
// the code takes through a wrapper of its own: the wrapper says Acquired
// after the library's lock call and Releasing before its unlock, and code
// that runs with the lock held by someone else's hand (a callback that the
// library's thread runs with it, a predicate that a wait runs under it)
// says AssertHeld. They do nothing at run time (HeldLocks and
// CheckLockHeld are the run-time checks).
class CAPABILITY("library lock") LibraryLock {
public:
    void Acquired() const ACQUIRE() {}
    void Releasing() const RELEASE() {}
    void AssertHeld() const ASSERT_CAPABILITY(this) {}
};

// Holds a CheckedMutex for a scope, as std::lock_guard does, in terms that
// clang's analysis follows.
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(CheckedMutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~MutexLock() RELEASE() { mutex_.unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    CheckedMutex& mutex_;
};

}  // namespace threads
