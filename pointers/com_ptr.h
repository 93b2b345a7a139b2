// Com_ptr<T>: a pointer to a COM-style interface (AddRef, Release).
//
// Copies share a heap cell holding the interface pointer and a heap count of
// the Com_ptr objects that share it. Every copy that holds an interface owns
// one COM reference on it: a copy calls AddRef, each destruction calls
// Release. Constructing from a raw pointer takes over the reference that its
// producer handed out and makes no AddRef. A Com_ptr is never assigned; it
// gets a new interface through ReleaseAndGetAddress.
//
// Threads: the count is a plain integer. Construct, copy and destroy Com_ptr
// objects that share a pair on one thread only; other threads may call the
// interface through Get or -> while the Com_ptr lives. Builds with thread
// checks abort when a Com_ptr is copied, reset or destroyed on a thread other
// than the one that made it (or copied from such a Com_ptr).
#pragma once

#include <cstdint>

#include "platform/thread_check.h"

namespace Tul {

template <class T>
class Com_ptr : private threads::ThreadCheck {
public:
    explicit Com_ptr(T* object = nullptr) : holder(new T*(object)), refCount(new std::int32_t(1)) {}

    Com_ptr(const Com_ptr& source) : holder(source.holder), refCount(source.refCount) {
        source.CheckThread();
        ++*refCount;
        if (*holder) (*holder)->AddRef();
    }

    Com_ptr& operator=(const Com_ptr&) = delete;

    virtual ~Com_ptr() { Drop(); }

    // Gives up this copy's share and returns the address of a new, empty cell,
    // to be passed as the out-parameter of a call that creates or queries an
    // interface. What that call stores there, with its reference, is ours.
    T** ReleaseAndGetAddress() {
        Drop();
        holder = new T*(nullptr);
        refCount = new std::int32_t(1);
        return holder;
    }

    void SetNull() { ReleaseAndGetAddress(); }

    T* Get() const { return *holder; }
    T* operator->() const { return *holder; }

    // Number of Com_ptr objects sharing this pair; for diagnostics and tests.
    std::int32_t RefCount() const { return *refCount; }

private:
    void CheckThread() const {
        Check("a Com_ptr and its copies stay on the thread that made them");
    }

    // Kept out of line: inlined copies sharing one count make GCC 12 warn of a
    // use after free that cannot happen (it cannot see the count above 1).
    [[gnu::noinline]] void Drop() {
        CheckThread();
        if (*holder) (*holder)->Release();
        if (--*refCount == 0) {
            delete holder;
            delete refCount;
        }
    }

    T** holder;
    std::int32_t* refCount;
};

}  // namespace Tul
