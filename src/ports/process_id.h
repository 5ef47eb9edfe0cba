#pragma once

#include <cstdint>

namespace fl {

// A process id as the desktop reports it (signed 32-bit on every platform we target).
using Pid = std::int32_t;

}  // namespace fl
