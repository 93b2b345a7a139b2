// Threads and timing with the Windows runtime's signatures, over pthreads, in
// the win32 namespace; the record limit and the test hooks, which are ours, in
// the threads namespace, with the debug thread check (thread_check.h).
//
// _beginthread starts a detached thread and hands back a handle that no other
// thread will ever get (handles are never reused). The handle stays valid
// until a wait has seen its thread end; after that, and for a value that was
// never a handle, WaitForSingleObject gives WAIT_FAILED at once, never a hang.
//
// A thread that ends without anyone waiting for it leaves a small record
// behind so that a later wait still reports WAIT_OBJECT_0. At most
// threads::kMaxUnwaitedThreads such records are kept; beyond that the record
// of the thread that ended longest ago is dropped and a wait on it gives
// WAIT_FAILED, which callers already treat as "the thread has ended" (the
// Windows runtime closes a _beginthread handle at the thread's end, so a late
// wait fails there too).
//
// Threads: every function may be called from any thread. The thread records
// are guarded by one mutex inside the platform layer. Threads still running
// when the process exits keep their records alive themselves, so the exit
// never frees anything a running thread may still touch.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/win32_types.h"

namespace win32 {

using HANDLE = void*;

constexpr DWORD INFINITE = 0xFFFFFFFF;
constexpr DWORD WAIT_OBJECT_0 = 0x00000000;
constexpr DWORD WAIT_TIMEOUT = 0x00000102;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;

// Starts `start(arg)` on a new thread; stackSize 0 means the default size.
// Returns the thread's handle, or (uintptr_t)-1 when no thread was started.
std::uintptr_t _beginthread(void (*start)(void*), unsigned stackSize, void* arg);

// Waits up to `milliseconds` (or without end for INFINITE) for the thread of
// `handle` to end: WAIT_OBJECT_0 when it has ended, WAIT_TIMEOUT when it still
// runs, WAIT_FAILED for a handle that is not (or no longer) valid.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);

void Sleep(DWORD milliseconds);

}  // namespace win32

namespace threads {

constexpr std::size_t kMaxUnwaitedThreads = 256;

// Hooks for tests that must reach paths a healthy machine does not take.
namespace test_hooks {

// The next `count` calls of _beginthread fail as when the system is out of
// threads.
void FailNextThreadStarts(unsigned count);

// While on, a thread started by _beginthread does not run its start function
// until the first WaitForSingleObject on its handle. Lets a test decide that
// whoever stops the thread does so before it has made its first step.
void DeferThreadStartsUntilWaited(bool on);

// Number of thread records held: running threads and ended ones not yet
// waited for.
std::size_t ThreadRecordCount();

}  // namespace test_hooks

}  // namespace threads
