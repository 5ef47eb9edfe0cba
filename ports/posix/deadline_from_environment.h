#pragma once

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace fl::posix {

// The deadline named by the environment variable `name` in milliseconds, `fallback` when it is
// unset or not a whole number; kept between 50 ms and 30 s whatever it says.
inline std::chrono::milliseconds deadlineFromEnvironment(const char* name, long fallback) {
    const char* value = std::getenv(name);
    long ms = fallback;
    if (value) {
        long parsed = 0;
        const auto [end, ec] = std::from_chars(value, value + std::strlen(value), parsed);
        if (ec == std::errc() && *end == '\0') ms = parsed;
    }
    if (ms < 50) ms = 50;
    if (ms > 30000) ms = 30000;
    return std::chrono::milliseconds(ms);
}

}  // namespace fl::posix
