#pragma once

#include "runtime/clock.h"

#include <chrono>
#include <cstdint>
#include <functional>

namespace fl::server {

// The server reads wall time only through this, so stores can be tested at chosen instants.
using NowFn = std::function<WallTime()>;

inline std::int64_t toMillis(WallTime t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
inline WallTime fromMillis(std::int64_t ms) { return WallTime{} + std::chrono::milliseconds(ms); }

}  // namespace fl::server
