/*
 * Stores UUIDs as 16 raw bytes and converts them to and from 36-character hyphenated text. It
 * generates random (version 4) and time-ordered (version 7) values from secure random bytes.
 */
#include "runtime/uuid.h"

#include "runtime/bytes.h"

#include <algorithm>
#include <cctype>

namespace fl {

std::string Uuid::toString() const {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Hyphens go before bytes 4, 6, 8 and 10, giving groups of 4, 2, 2, 2 and 6 bytes, that is
        // 8-4-4-4-12 digits.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(HEX[bytes[i] >> 4]);
        out.push_back(HEX[bytes[i] & 0x0F]);
    }
    return out;
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    std::string hex;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // These text positions match those byte boundaries, and the 32 remaining characters are
        // hex-decoded into the 16 bytes.
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash) {
            if (text[i] != '-') return std::nullopt;
        } else {
            hex.push_back(text[i]);
        }
    }
    auto raw = hexDecode(hex);
    if (!raw) return std::nullopt;
    Uuid u;
    std::copy(raw->begin(), raw->end(), u.bytes.begin());
    return u;
}

Uuid Uuid::random() {
    Uuid u;
    auto r = secureRandomBytes(16);
    std::copy(r.begin(), r.end(), u.bytes.begin());
    // Sets the version nibble to 4 and the top two bits of byte 8 to binary 10, the standard
    // variant.
    u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0F) | 0x40);
    u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3F) | 0x80);
    return u;
}

Uuid makeTimeOrderedUUID(WallTime now) {
    auto ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
    Uuid u;
    for (int i = 0; i < 6; ++i) {
        // Big-endian: ms 0x0123456789AB fills bytes 0 to 5 as 01 23 45 67 89 AB, so comparing
        // bytes compares times.
        u.bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(ms >> (8 * (5 - i)));
    }
    auto r = secureRandomBytes(10);
    std::copy(r.begin(), r.end(), u.bytes.begin() + 6);
    u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0F) | 0x70);
    u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3F) | 0x80);
    return u;
}

}  // namespace fl
