// Bounded waiting for the network tests: polls a condition until it holds or a generous
// limit passes, so that a loaded machine slows the tests down without failing them.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace lm::test {

inline bool WaitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace lm::test
