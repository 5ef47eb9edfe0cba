#pragma once

#include "runtime/clock.h"

#include <optional>
#include <string>
#include <string_view>

namespace fl {

// "2025-01-31T10:15:00Z" (ISO 8601, UTC, whole seconds).
std::string formatIso8601(WallTime t);
// Accepts "YYYY-MM-DDTHH:MM:SS[.fff]Z" or with a "+HH:MM"/"-HH:MM" offset.
std::optional<WallTime> parseIso8601(std::string_view text);
// "2025-01-31 10:15:00.123" (UTC, fixed width).
std::string formatUtcMillis(WallTime t);
std::optional<WallTime> parseUtcMillis(std::string_view text);
// "2025-01-31 10:15:00.123+0100" (local time zone).
std::string formatLocalMillisZone(WallTime t);
// printf("%.3f") without locale surprises.
std::string formatFixed3(double value);

}  // namespace fl
