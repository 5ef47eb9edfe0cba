#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fl {

using Bytes = std::vector<std::uint8_t>;

inline std::span<const std::uint8_t> asBytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string toString(std::span<const std::uint8_t> b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Lower-case hexadecimal, two characters per byte, no separators.
std::string hexEncode(std::span<const std::uint8_t> bytes);
// Accepts upper or lower case; nullopt on odd length or a non-hex character.
std::optional<Bytes> hexDecode(std::string_view hex);

// Standard alphabet with padding.
std::string base64Encode(std::span<const std::uint8_t> bytes);
// Strict: canonical padding, nothing outside the alphabet.
std::optional<Bytes> base64Decode(std::string_view text);
// Lenient: characters outside the alphabet (line breaks, blanks) are skipped; padding optional.
std::optional<Bytes> base64DecodeLenient(std::string_view text);

// Bytes from the operating system's secure random generator. Throws std::runtime_error if it fails.
Bytes secureRandomBytes(std::size_t count);

// Constant-time equality for secrets (length is not hidden).
bool constantTimeEquals(std::string_view a, std::string_view b);

}  // namespace fl
