#pragma once

#include "runtime/clock.h"

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace fl {

struct Uuid {
    std::array<std::uint8_t, 16> bytes{};

    // Canonical upper-case text: 8-4-4-4-12 hexadecimal digits.
    std::string toString() const;
    // Accepts upper or lower case in the canonical 8-4-4-4-12 form only.
    static std::optional<Uuid> parse(std::string_view text);
    static Uuid random();  // version 4

    auto operator<=>(const Uuid&) const = default;
};

// A version-7 identifier: 48-bit big-endian milliseconds since 1970, then random bits with the
// version and variant set. Identifiers sort by creation time.
Uuid makeTimeOrderedUUID(WallTime now);

}  // namespace fl
