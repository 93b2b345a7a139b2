#include "platform/thread.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace win32 {
namespace {

struct ThreadRecord {
    bool ended = false;
    bool released = true;  // false while the start function is deferred
};

// The records of all threads started by _beginthread. Every member is guarded
// by `mutex`; `changed` is signalled whenever a thread ends or is released.
class ThreadRegistry {
public:
    // Returns 0 when the start is to fail.
    std::uintptr_t Add(std::shared_ptr<ThreadRecord>* recordOut) {
        std::lock_guard<std::mutex> lock(mutex);
        if (failNextStarts > 0) {
            --failNextStarts;
            return 0;
        }
        const std::uintptr_t handle = nextHandle++;
        auto record = std::make_shared<ThreadRecord>();
        record->released = !deferStarts;
        records.emplace(handle, record);
        *recordOut = std::move(record);
        return handle;
    }

    void Remove(std::uintptr_t handle) {
        std::lock_guard<std::mutex> lock(mutex);
        records.erase(handle);
    }

    void WaitUntilReleased(const ThreadRecord& record) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return record.released; });
    }

    void MarkEnded(std::uintptr_t handle, ThreadRecord& record) {
        std::lock_guard<std::mutex> lock(mutex);
        record.ended = true;
        endedUnwaited.push_back(handle);
        while (endedUnwaited.size() > threads::kMaxUnwaitedThreads) {
            records.erase(endedUnwaited.front());
            endedUnwaited.pop_front();
        }
        changed.notify_all();
    }

    DWORD Wait(std::uintptr_t handle, DWORD milliseconds) {
        std::unique_lock<std::mutex> lock(mutex);
        const auto found = records.find(handle);
        if (found == records.end()) return WAIT_FAILED;
        const std::shared_ptr<ThreadRecord> record = found->second;
        if (!record->released) {
            record->released = true;
            changed.notify_all();
        }
        const auto hasEnded = [&] { return record->ended; };
        if (milliseconds == INFINITE) {
            changed.wait(lock, hasEnded);
        } else if (!changed.wait_for(lock, std::chrono::milliseconds(milliseconds), hasEnded)) {
            return WAIT_TIMEOUT;
        }
        // The wait has seen the end: the handle is gone. Another waiter on the
        // same handle may have removed it already.
        records.erase(handle);
        const auto queued = std::find(endedUnwaited.begin(), endedUnwaited.end(), handle);
        if (queued != endedUnwaited.end()) endedUnwaited.erase(queued);
        return WAIT_OBJECT_0;
    }

    void FailNextStarts(unsigned count) {
        std::lock_guard<std::mutex> lock(mutex);
        failNextStarts = count;
    }

    void DeferStarts(bool on) {
        std::lock_guard<std::mutex> lock(mutex);
        deferStarts = on;
    }

    std::size_t Count() {
        std::lock_guard<std::mutex> lock(mutex);
        return records.size();
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::unordered_map<std::uintptr_t, std::shared_ptr<ThreadRecord>> records;
    std::deque<std::uintptr_t> endedUnwaited;  // oldest end first
    // Starts well away from 0 (no thread) and never wraps to (uintptr_t)-1.
    std::uintptr_t nextHandle = 0x1000;
    unsigned failNextStarts = 0;
    bool deferStarts = false;
};

// Each running thread holds a share of the registry, so a thread that ends
// while the process exits still finds it alive.
const std::shared_ptr<ThreadRegistry>& Registry() {
    static const std::shared_ptr<ThreadRegistry> registry = std::make_shared<ThreadRegistry>();
    return registry;
}

struct Launch {
    std::shared_ptr<ThreadRegistry> registry;
    std::shared_ptr<ThreadRecord> record;
    std::uintptr_t handle;
    void (*start)(void*);
    void* arg;
};

void* ThreadMain(void* launchPointer) {
    const std::unique_ptr<Launch> launch(static_cast<Launch*>(launchPointer));
    launch->registry->WaitUntilReleased(*launch->record);
    launch->start(launch->arg);
    launch->registry->MarkEnded(launch->handle, *launch->record);
    return nullptr;
}

class ThreadAttributes {
public:
    ThreadAttributes() { ok = pthread_attr_init(&attributes) == 0; }
    ~ThreadAttributes() {
        if (ok) pthread_attr_destroy(&attributes);
    }
    ThreadAttributes(const ThreadAttributes&) = delete;
    ThreadAttributes& operator=(const ThreadAttributes&) = delete;

    bool ok;
    pthread_attr_t attributes;
};

// A stack size that pthreads accepts: at least its minimum, in whole pages.
std::size_t UsableStackSize(unsigned requested) {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t size = std::max<std::size_t>(requested, PTHREAD_STACK_MIN);
    return (size + page - 1) / page * page;
}

}  // namespace

std::uintptr_t _beginthread(void (*start)(void*), unsigned stackSize, void* arg) {
    constexpr std::uintptr_t kFailed = static_cast<std::uintptr_t>(-1);
    if (start == nullptr) return kFailed;

    ThreadAttributes attributes;
    if (!attributes.ok ||
        pthread_attr_setdetachstate(&attributes.attributes, PTHREAD_CREATE_DETACHED) != 0) {
        return kFailed;
    }
    if (stackSize != 0 &&
        pthread_attr_setstacksize(&attributes.attributes, UsableStackSize(stackSize)) != 0) {
        return kFailed;
    }

    const std::shared_ptr<ThreadRegistry>& registry = Registry();
    auto launch = std::make_unique<Launch>();
    launch->handle = registry->Add(&launch->record);
    if (launch->handle == 0) return kFailed;
    launch->registry = registry;
    launch->start = start;
    launch->arg = arg;

    // Once created, the thread owns `launch` and may already have freed it.
    const std::uintptr_t handle = launch->handle;
    pthread_t thread;
    if (pthread_create(&thread, &attributes.attributes, ThreadMain, launch.get()) != 0) {
        registry->Remove(handle);
        return kFailed;
    }
    launch.release();
    return handle;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    return Registry()->Wait(reinterpret_cast<std::uintptr_t>(handle), milliseconds);
}

void Sleep(DWORD milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace win32

namespace threads {

namespace test_hooks {

void FailNextThreadStarts(unsigned count) { win32::Registry()->FailNextStarts(count); }

void DeferThreadStartsUntilWaited(bool on) { win32::Registry()->DeferStarts(on); }

std::size_t ThreadRecordCount() { return win32::Registry()->Count(); }

}  // namespace test_hooks

}  // namespace threads
