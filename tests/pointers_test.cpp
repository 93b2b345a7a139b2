#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "pointers/com_ptr.h"
#include "pointers/sp.h"

namespace {

using Tul::Com_ptr;
using Tul::sp;

// Counts destructions, so that a test can see when and how an object went.
struct Base {
    explicit Base(int* destroyed) : destroyed(destroyed) {}
    virtual ~Base() { ++*destroyed; }
    int* destroyed;
};

struct Derived : Base {
    Derived(int* destroyed, int* derivedDestroyed)
        : Base(destroyed), derivedDestroyed(derivedDestroyed) {}
    ~Derived() override { ++*derivedDestroyed; }
    int* derivedDestroyed;
};

// A COM-style interface double that counts AddRef and Release.
struct CountingInterface {
    unsigned long AddRef() { return ++addRefs; }
    unsigned long Release() { return ++releases; }
    int addRefs = 0;
    int releases = 0;
};

TEST(SharedPointer, EmptyPointerOwnsAPairAndDeletesNothing) {
    sp<Base> empty;
    EXPECT_EQ(empty.Get(), nullptr);
    EXPECT_EQ(empty.RefCount(), 1);
    // Destruction frees both blocks; the leak checker of the sanitizer build proves it.
}

TEST(SharedPointer, UpCastCopySharesOneCountAndTheLastViewDeletesTheWholeObject) {
    int baseDestroyed = 0, derivedDestroyed = 0;
    auto* object = new Derived(&baseDestroyed, &derivedDestroyed);
    auto derived = std::make_unique<sp<Derived>>(object);
    auto base = std::make_unique<sp<Base>>(*derived);
    EXPECT_EQ(derived->RefCount(), 2);
    EXPECT_EQ(base->RefCount(), 2);
    EXPECT_EQ(base->Get(), static_cast<Base*>(object));

    derived.reset();
    EXPECT_EQ(base->RefCount(), 1);
    EXPECT_EQ(baseDestroyed, 0);

    base.reset();  // the base view is last: the virtual destructor runs the derived one
    EXPECT_EQ(derivedDestroyed, 1);
    EXPECT_EQ(baseDestroyed, 1);
}

TEST(SharedPointer, CopiesShareTheObjectUntilTheLastGoes) {
    int destroyed = 0;
    {
        sp<Base> first(new Base(&destroyed));
        {
            sp<Base> second(first);
            sp<Base> third(second);
            EXPECT_EQ(first.RefCount(), 3);
        }
        EXPECT_EQ(first.RefCount(), 1);
        EXPECT_EQ(destroyed, 0);
    }
    EXPECT_EQ(destroyed, 1);
}

TEST(SharedPointer, AssignmentToItselfChangesNothing) {
    int destroyed = 0;
    sp<Base> pointer(new Base(&destroyed));
    Base* held = pointer.Get();
    sp<Base>& alias = pointer;
    pointer = alias;
    EXPECT_EQ(pointer.Get(), held);
    EXPECT_EQ(pointer.RefCount(), 1);
    EXPECT_EQ(destroyed, 0);
}

TEST(SharedPointer, AssigningAHeldObjectToAnEmptyPointerSharesTheSourcePair) {
    int destroyed = 0;
    sp<Base> source(new Base(&destroyed));
    sp<Base> target;
    target = source;
    EXPECT_EQ(target.Get(), source.Get());
    EXPECT_EQ(source.RefCount(), 2);
    EXPECT_EQ(destroyed, 0);
}

TEST(SharedPointer, AssignmentReleasesTheOldObjectWhenItWasTheLastShare) {
    int firstDestroyed = 0, secondDestroyed = 0;
    sp<Base> target(new Base(&firstDestroyed));
    sp<Base> source(new Base(&secondDestroyed));
    target = source;
    EXPECT_EQ(firstDestroyed, 1);
    EXPECT_EQ(secondDestroyed, 0);
    EXPECT_EQ(source.RefCount(), 2);
}

TEST(SharedPointer, AssigningOneEmptyPointerToAnotherKeepsBothPairs) {
    sp<Base> a;
    sp<Base> b;
    a = b;  // both hold null, which compares equal: nothing changes
    EXPECT_EQ(a.RefCount(), 1);
    EXPECT_EQ(b.RefCount(), 1);
}

TEST(ComPointer, RawConstructionTakesOverTheReference) {
    CountingInterface object;
    { Com_ptr<CountingInterface> pointer(&object); }
    EXPECT_EQ(object.addRefs, 0);
    EXPECT_EQ(object.releases, 1);
}

TEST(ComPointer, EveryCopyOwnsOneReference) {
    CountingInterface object;
    {
        Com_ptr<CountingInterface> first(&object);
        Com_ptr<CountingInterface> second(first);
        Com_ptr<CountingInterface> third(second);
        EXPECT_EQ(first.RefCount(), 3);
        EXPECT_EQ(object.addRefs, 2);
    }
    EXPECT_EQ(object.releases, 3);
}

TEST(ComPointer, EmptyPointerNeverCallsTheInterface) {
    Com_ptr<CountingInterface> empty;
    Com_ptr<CountingInterface> copy(empty);
    EXPECT_EQ(empty.RefCount(), 2);
    copy.SetNull();
    EXPECT_EQ(empty.RefCount(), 1);
    EXPECT_EQ(copy.RefCount(), 1);
    EXPECT_EQ(copy.Get(), nullptr);
    // No interface exists here, so any call would crash the test.
}

TEST(ComPointer, ReleaseAndGetAddressLeavesTheOtherCopyHoldingTheInterface) {
    CountingInterface first, second;
    Com_ptr<CountingInterface> pointer(&first);
    Com_ptr<CountingInterface> copy(pointer);
    ASSERT_EQ(first.addRefs, 1);

    CountingInterface** cell = pointer.ReleaseAndGetAddress();
    EXPECT_EQ(first.releases, 1);
    EXPECT_EQ(copy.RefCount(), 1);
    EXPECT_EQ(copy.Get(), &first);
    EXPECT_EQ(pointer.RefCount(), 1);
    EXPECT_EQ(pointer.Get(), nullptr);

    *cell = &second;  // what a creation call stores there becomes the pointer's, with no AddRef
    EXPECT_EQ(pointer.Get(), &second);
    pointer.SetNull();
    EXPECT_EQ(second.addRefs, 0);
    EXPECT_EQ(second.releases, 1);
    EXPECT_EQ(first.releases, 1);  // the copy still holds its own reference
}

// The single-thread rule of both pointers, in builds that check it: a copy,
// assignment, reset or destruction on another thread than the one that made
// the pointer aborts; reading through it from another thread is allowed.
template <class Misuse>
void ExpectAbortOnAnotherThread(Misuse misuse) {
    EXPECT_DEATH(std::thread(misuse).join(), "single-thread rule broken");
}

TEST(PointerThreadRule, CopiesResetsAndDestructionsElsewhereAbort) {
#if !OGGSTREAM_THREAD_CHECKS
    GTEST_SKIP() << "built without thread checks";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    int destroyed = 0;
    sp<Base> shared(new Base(&destroyed));
    CountingInterface object;
    Com_ptr<CountingInterface> com(&object);
    ExpectAbortOnAnotherThread([&] { sp<Base> copy(shared); });
    ExpectAbortOnAnotherThread([&] {
        sp<Base> other;
        other = shared;
    });
    auto owned = std::make_unique<sp<Base>>(new Base(&destroyed));
    ExpectAbortOnAnotherThread([&] { owned.reset(); });
    ExpectAbortOnAnotherThread([&] { Com_ptr<CountingInterface> copy(com); });
    ExpectAbortOnAnotherThread([&] { com.SetNull(); });

    // Reading through both from another thread is what the rule allows.
    Base* seen = nullptr;
    CountingInterface* seenCom = nullptr;
    std::thread([&] {
        seen = shared.Get();
        seenCom = com.Get();
    }).join();
    EXPECT_EQ(seen, shared.Get());
    EXPECT_EQ(seenCom, &object);
}

}  // namespace
