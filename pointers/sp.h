// sp<T>: a shared-ownership pointer to an object made with new.
//
// Every sp points to two small heap blocks shared by all its copies: a count
// of the sp objects that share them and a cell holding the raw pointer. The
// last sp to go deletes the object and frees both blocks. An empty sp has a
// pair of its own with null in the cell.
//
// Threads: the count is a plain integer. Construct, copy, assign and destroy
// sp objects that share a pair on one thread only; other threads may read
// through an sp (Get, ->) while it lives. Builds with thread checks abort when
// an sp is copied, assigned or destroyed on a thread other than the one that
// made it (or copied from such an sp).
#pragma once

#include <cstdint>
#include <type_traits>

#include "platform/thread_check.h"

namespace Tul {

template <class T>
class sp : private threads::ThreadCheck {
public:
    explicit sp(T* object = nullptr) : refCount(new std::int32_t(0)), holder(new T*(object)) {
        ++*refCount;
    }

    sp(const sp& source) : refCount(source.refCount), holder(source.holder) {
        source.CheckThread();
        ++*refCount;
    }

    // Up-cast copy: an sp<Base> view on the pair of an sp<Derived>. Both views
    // read the one pointer in the cell, so the base part must begin the
    // derived object (single inheritance).
    template <class U, class = std::enable_if_t<std::is_base_of<T, U>::value>>
    sp(const sp<U>& source)  // NOLINT(google-explicit-constructor): an up-cast is implicit
        : refCount(source.refCount), holder(reinterpret_cast<T**>(source.holder)) {
        static_assert(std::has_virtual_destructor<T>::value,
                      "a base view may be the last owner, so T needs a virtual destructor");
        source.CheckThread();
        ++*refCount;
    }

    sp& operator=(const sp& source) {
        CheckThread();
        source.CheckThread();
        if (*source.holder == *holder) return *this;  // the held pointers decide, not the cells
        Drop();
        refCount = source.refCount;
        holder = source.holder;
        ++*refCount;
        return *this;
    }

    virtual ~sp() { Drop(); }

    T* Get() const { return *holder; }
    T* operator->() const { return *holder; }

    // Number of sp objects sharing this pair; for diagnostics and tests.
    std::int32_t RefCount() const { return *refCount; }

private:
    template <class>
    friend class sp;

    void CheckThread() const { Check("an sp and its copies stay on the thread that made them"); }

    // Kept out of line: inlined copies sharing one count make GCC 12 warn of a
    // use after free that cannot happen (it cannot see the count above 1).
    [[gnu::noinline]] void Drop() {
        CheckThread();
        if (--*refCount == 0) {
            delete *holder;
            delete holder;
            delete refCount;
        }
    }

    std::int32_t* refCount;
    T** holder;
};

}  // namespace Tul
