#pragma once

// Drives a VirtualExecutor while worker threads (pipe readers, process waiters) hand results
// back, without moving its clock.

#include "runtime/async.h"
#include "runtime/virtual_executor.h"

#include <chrono>
#include <functional>

namespace fl::testing {

inline bool pumpUntil(VirtualExecutor& ex, const std::function<bool()>& done,
                      std::chrono::milliseconds realLimit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + realLimit;
    while (true) {
        ex.runUntilIdle();
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        ex.waitForPost(std::chrono::milliseconds(50));
    }
}

template <typename T>
bool pumpUntilDone(VirtualExecutor& ex, const TaskHandle<T>& handle,
                   std::chrono::milliseconds realLimit = std::chrono::seconds(10)) {
    return pumpUntil(ex, [&handle] { return handle.done(); }, realLimit);
}

}  // namespace fl::testing
