#pragma once

#include <chrono>

namespace fl {

// Monotonic time for every wait and deadline of the product.
using MonoClock = std::chrono::steady_clock;
using TimePoint = MonoClock::time_point;
using Duration = std::chrono::nanoseconds;
// Wall-clock (UTC) time for timestamps that leave the process.
using WallClock = std::chrono::system_clock;
using WallTime = WallClock::time_point;

using namespace std::chrono_literals;

constexpr Duration seconds(double s) {
    return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s));
}
constexpr double toSeconds(Duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace fl
