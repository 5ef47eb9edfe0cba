/*
 * Structural and checksum tests for candidate secrets: CRC32 suffixes in base62 or hex, the Bech32
 * checksum, JSON inside JWT segments, decoded Discord IDs, Basic credentials, PyPI macaroons and
 * key blocks. Most decoding goes through decodeBase64Any, which takes the standard or URL-safe
 * alphabet with or without padding, and key blocks are first reduced to their body by
 * keyBlockBody. The tests return a bool and keep no state between calls.
 */
#include "engine/detect/validators.h"

#include "runtime/bytes.h"

#include <nlohmann/json.hpp>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <optional>
#include <vector>

namespace fl::detect {
namespace {

constexpr std::string_view BASE62 = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

bool isBase64Char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=' || c == '-' || c == '_';
}

// Bech32 polymod: shifts five bits in per value and folds in the generator constants for each bit
// shifted out of the top; a valid string leaves exactly 1.
std::uint32_t bech32Polymod(const std::vector<std::uint8_t>& values) {
    constexpr std::array<std::uint32_t, 5> GEN = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
    std::uint32_t chk = 1;
    for (std::uint8_t v : values) {
        const std::uint32_t top = chk >> 25;
        chk = ((chk & 0x1ffffff) << 5) ^ v;
        for (std::size_t i = 0; i < 5; ++i) {
            if ((top >> i) & 1) chk ^= GEN[i];
        }
    }
    return chk;
}

std::optional<nlohmann::json> decodeJsonSegment(std::string_view segment) {
    bool ok = false;
    const std::string decoded = decodeBase64Any(segment, ok);
    if (!ok) return std::nullopt;
    // Parsing without exceptions yields a discarded value on bad JSON; an array or scalar is
    // rejected as well.
    auto json = nlohmann::json::parse(decoded, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return std::nullopt;
    return json;
}

// The base64 body of a key block: armour headers ("Key: value" lines), blank lines and escaped or real
// line breaks removed. Returns false if anything else appears.
bool keyBlockBody(std::string_view block, std::string& body) {
    // Skip the BEGIN line itself.
    std::size_t pos = block.find("-----", 5);
    // The search starts at 5 to pass the opening dashes, so it finds those closing the BEGIN
    // label; the body begins just after them.
    if (pos == std::string_view::npos) return false;
    pos += 5;
    const std::size_t end = block.find("-----END", pos);
    const std::string_view inner = block.substr(pos, end == std::string_view::npos ? block.size() - pos : end - pos);
    // Escaped line breaks ("\n" inside JSON or shell strings) count as line breaks.
    std::string text;
    text.reserve(inner.size());
    for (std::size_t i = 0; i < inner.size(); ++i) {
        if (inner[i] == '\\' && i + 1 < inner.size() && (inner[i + 1] == 'n' || inner[i + 1] == 'r')) {
            text.push_back('\n');
            ++i;
        } else {
            text.push_back(inner[i]);
        }
    }
    std::size_t lineStart = 0;
    // The <= lets a final line without a line break be read; when lineStart equals the size the
    // line is empty and skipped.
    while (lineStart <= text.size()) {
        std::size_t lineEnd = text.find('\n', lineStart);
        if (lineEnd == std::string::npos) lineEnd = text.size();
        std::string_view line(text.data() + lineStart, lineEnd - lineStart);
        while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
        while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
        // Any line holding a colon and space is taken as an armour header and dropped whatever its
        // content.
        const bool header = line.find(": ") != std::string_view::npos;
        if (!line.empty() && !header) {
            if (!std::all_of(line.begin(), line.end(), isBase64Char)) return false;
            body += line;
        }
        lineStart = lineEnd + 1;
    }
    return true;
}

}  // namespace

std::uint32_t crc32Of(std::string_view bytes) {
    return static_cast<std::uint32_t>(
        ::crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

std::string base62(std::uint32_t value, std::size_t width) {
    std::string out;
    // Digits come out least significant first, are zero-padded, then reversed: 63 yields 1 then 1,
    // so width 6 gives 000011, and 0 gives width zeros.
    while (value > 0) {
        out.push_back(BASE62[value % 62]);
        value /= 62;
    }
    while (out.size() < width) out.push_back('0');
    std::reverse(out.begin(), out.end());
    return out;
}

bool hasValidCrc32Base62(std::string_view token) {
    const std::size_t underscore = token.find('_');
    if (underscore == std::string_view::npos) return false;
    const std::string_view body = token.substr(underscore + 1);
    // The 36 characters after the first underscore are a 30-character payload and a 6-digit base62
    // CRC32, which fits since 62 to the 6th exceeds 2 to the 32nd.
    if (body.size() != 36) return false;
    return base62(crc32Of(body.substr(0, 30)), 6) == body.substr(30);
}

bool hasValidCrc32Hex(std::string_view token) {
    const std::size_t underscore = token.rfind('_');
    // The checksum is the eight characters after the last underscore and covers everything before
    // it, prefix included.
    if (underscore == std::string_view::npos || token.size() - underscore - 1 != 8) return false;
    const std::string_view hex = token.substr(underscore + 1);
    if (!std::all_of(hex.begin(), hex.end(), isHex)) return false;
    char expected[9];
    std::snprintf(expected, sizeof expected, "%08x", crc32Of(token.substr(0, underscore)));
    // snprintf writes lowercase digits, so lowering only the token side makes the match
    // case-insensitive.
    return std::equal(hex.begin(), hex.end(), expected,
                      [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

bool hasValidBech32(std::string_view text) {
    constexpr std::string_view CHARSET = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
    const bool hasLower = std::any_of(text.begin(), text.end(), [](char c) { return std::islower(static_cast<unsigned char>(c)); });
    const bool hasUpper = std::any_of(text.begin(), text.end(), [](char c) { return std::isupper(static_cast<unsigned char>(c)); });
    if (hasLower && hasUpper) return false;
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::size_t sep = lower.rfind('1');
    // The separator is the last 1, with at least one prefix character before it and six checksum
    // characters after it.
    if (sep == std::string::npos || sep == 0 || sep + 7 > lower.size()) return false;
    std::vector<std::uint8_t> values;
    // The prefix is expanded as the high bits of each character, a zero, then the low bits, ahead
    // of the data values.
    for (std::size_t i = 0; i < sep; ++i) values.push_back(static_cast<std::uint8_t>(lower[i] >> 5));
    values.push_back(0);
    for (std::size_t i = 0; i < sep; ++i) values.push_back(static_cast<std::uint8_t>(lower[i] & 31));
    for (std::size_t i = sep + 1; i < lower.size(); ++i) {
        const std::size_t v = CHARSET.find(lower[i]);
        if (v == std::string_view::npos) return false;
        values.push_back(static_cast<std::uint8_t>(v));
    }
    return bech32Polymod(values) == 1;
}

std::string decodeBase64Any(std::string_view text, bool& ok) {
    std::string standard(text);
    for (char& c : standard) {
        if (c == '-') c = '+';
        if (c == '_') c = '/';
    }
    while (!standard.empty() && standard.back() == '=') standard.pop_back();
    if (!std::all_of(standard.begin(), standard.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/';
        })) {
        ok = false;
        return {};
    }
    // A remainder of 1 cannot come from any byte count; 2 or 3 get two or one equals signs, so YQ
    // becomes YQ== and decodes to a.
    if (standard.size() % 4 == 1) {
        ok = false;
        return {};
    }
    while (standard.size() % 4 != 0) standard.push_back('=');
    auto bytes = base64Decode(standard);
    ok = bytes.has_value();
    return ok ? toString(*bytes) : std::string();
}

bool isStructurallyValidJwt(std::string_view token) {
    const std::size_t dot1 = token.find('.');
    const std::size_t dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
    // Needs two dots and a non-empty third segment; the signature itself is not decoded.
    if (dot2 == std::string_view::npos || dot2 + 1 >= token.size()) return false;
    auto header = decodeJsonSegment(token.substr(0, dot1));
    if (!header || !header->contains("alg") || !(*header)["alg"].is_string()) return false;
    return decodeJsonSegment(token.substr(dot1 + 1, dot2 - dot1 - 1)).has_value();
}

bool isPlausibleDiscordToken(std::string_view token) {
    const std::size_t dot = token.find('.');
    if (dot == std::string_view::npos) return false;
    bool ok = false;
    const std::string id = decodeBase64Any(token.substr(0, dot), ok);
    return ok && id.size() >= 17 && id.size() <= 20 &&
           std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool isBase64Of64Bytes(std::string_view value) {
    auto bytes = base64Decode(value);
    return bytes && bytes->size() == 64;
}

bool isBasicCredential(std::string_view value) {
    auto bytes = base64Decode(value);
    if (!bytes) return false;
    const std::string decoded = toString(*bytes);
    const std::size_t colon = decoded.find(':');
    if (colon == std::string::npos || colon + 1 >= decoded.size()) return false;
    return std::all_of(decoded.begin(), decoded.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        // Requires a colon with at least one byte after it and no control byte; bytes at 0x80 and
        // above pass.
        return u >= 0x20 && u != 0x7F;
    });
}

bool isPypiMacaroon(std::string_view token) {
    if (token.substr(0, 5) != "pypi-") return false;
    bool ok = false;
    const std::string decoded = decodeBase64Any(token.substr(5), ok);
    return ok && decoded.find("pypi.org") != std::string::npos;
}

bool isPlausibleKeyBlock(std::string_view block, KeyBlockKind kind) {
    std::string body;
    if (!keyBlockBody(block, body) || body.size() < 64) return false;
    if (kind == KeyBlockKind::openssh) {
        bool ok = false;
        // Only the first 64 body characters are decoded, enough to hold the magic.
        const std::string decoded = decodeBase64Any(body.substr(0, std::min<std::size_t>(body.size(), 64) / 4 * 4), ok);
        // The string is built with length 15 so the trailing NUL is part of the compared prefix.
        return ok && decoded.rfind(std::string("openssh-key-v1\0", 15), 0) == 0;
    }
    if (kind == KeyBlockKind::pgp) {
        // The armour checksum line ("=XXXX") joins the body here; the body proper is what matters.
        return true;
    }
    bool ok = false;
    // Cutting the body to a multiple of four keeps a stray trailing character from failing the
    // length rule; only the success flag is used.
    decodeBase64Any(body.substr(0, body.size() / 4 * 4), ok);
    return ok;
}

}  // namespace fl::detect
