#pragma once

// Checks that need the secret's exact text: checksums carried by a format and structural checks of
// encoded tokens and key blocks.

#include <cstdint>
#include <string>
#include <string_view>

namespace fl::detect {

std::uint32_t crc32Of(std::string_view bytes);
// Base-62 digits 0-9A-Za-z, most significant first, left-padded with '0' to `width`.
std::string base62(std::uint32_t value, std::size_t width);

// "<prefix>_" + 30 random characters + 6-character base-62 CRC32 of those 30.
bool hasValidCrc32Base62(std::string_view token);
// "<head>_" + 8 hex characters: CRC32 of everything before the last '_'.
bool hasValidCrc32Hex(std::string_view token);
// Bech32 (BIP-173) checksum over the human-readable part and the data; one case throughout.
bool hasValidBech32(std::string_view text);

// Header and payload are base64url JSON objects; the header names its "alg"; a signature follows.
bool isStructurallyValidJwt(std::string_view token);
// First segment is base64 of a 17-20 digit snowflake id.
bool isPlausibleDiscordToken(std::string_view token);
// Strict base64 of exactly 64 bytes.
bool isBase64Of64Bytes(std::string_view value);
// Base64 of "user:password" with a non-empty password, all printable.
bool isBasicCredential(std::string_view value);
// "pypi-" + base64url macaroon whose location is pypi.org.
bool isPypiMacaroon(std::string_view token);

enum class KeyBlockKind { pem, openssh, pgp };
// The text from the BEGIN line through the END line (or to the end of the body when truncated).
// Line breaks may be real or escaped ("\n" inside JSON strings).
bool isPlausibleKeyBlock(std::string_view block, KeyBlockKind kind);

// base64url or standard base64, padding optional; nullopt-like empty result on failure.
std::string decodeBase64Any(std::string_view text, bool& ok);

}  // namespace fl::detect
