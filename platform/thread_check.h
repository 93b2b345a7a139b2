// ThreadCheck: a debug check of a rule that says "only one thread may do
// this". It remembers the thread that made it; Check aborts, naming the rule,
// when it is called on any other thread. Built with OGGSTREAM_THREAD_CHECKS
// (debug builds and the test command's builds) it costs a thread-id compare;
// without, it is an empty class whose Check does nothing, so that a class can
// derive from it at no cost.
#pragma once

#if OGGSTREAM_THREAD_CHECKS
#include <cstdio>
#include <cstdlib>
#include <thread>
#endif

namespace threads {

class ThreadCheck {
public:
#if OGGSTREAM_THREAD_CHECKS
    void Check(const char* rule) const {
        if (std::this_thread::get_id() == owner_) return;
        std::fprintf(stderr, "single-thread rule broken: %s\n", rule);
        std::abort();
    }

private:
    std::thread::id owner_ = std::this_thread::get_id();
#else
    void Check(const char*) const {}
#endif
};

}  // namespace threads
