// Waiting for something that another thread makes true, without betting on
// timing: the deadline is generous and only bounds a test that would hang.
#pragma once

#include <chrono>
#include <thread>

namespace test_support {

template <class Condition>
bool Eventually(Condition condition, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace test_support
