// Bounded waiting for the network tests: polls a condition until it holds or a generous
// limit passes, so that a loaded machine slows the tests down without failing them.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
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

// Runs a scenario that must not hang on a thread of its own. When it has not finished within
// the limit its threads are deadlocked and cannot be cleaned up: the message is printed and
// the test program ends with a failure at once. The scenario owns every object it uses, so
// that nothing of it is freed under a stuck thread.
inline void MustFinishWithin(const char* what, std::function<void()> scenario,
                             std::chrono::seconds limit = std::chrono::seconds(10)) {
    auto task = std::make_shared<std::packaged_task<void()>>(std::move(scenario));
    auto done = task->get_future();
    std::thread([task] { (*task)(); }).detach();
    if (done.wait_for(limit) != std::future_status::ready) {
        std::fprintf(stderr, "%s: still running after %llds: deadlock\n", what,
                     static_cast<long long>(limit.count()));
        std::fflush(stderr);
        std::_Exit(1);
    }
    done.get();
}

}  // namespace lm::test
