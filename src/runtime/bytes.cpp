/*
 * Converts byte sequences to and from lower-case hex and padded standard base64, and supplies
 * secure random bytes and a constant-time comparison backed by OpenSSL. Encoding indexes the
 * alphabet tables by nibble or sextet, and decoding maps characters back through the two lookup
 * helpers. Both base64 decoders end in decodeSextets. The strict one checks length, padding and
 * alphabet first, then re-encodes to demand canonical input. The lenient one drops foreign
 * characters and stops at the first '='.
 */
#include "runtime/bytes.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <stdexcept>

namespace fl {

namespace {
constexpr char HEX[] = "0123456789abcdef";
constexpr char B64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

int b64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Decodes a run of alphabet characters (no padding); nullopt if the tail is impossible.
std::optional<Bytes> decodeSextets(std::string_view chars) {
    // A single leftover sextet holds only 6 bits, too few for a byte, while tails of 2 or 3
    // characters yield 1 or 2 bytes; e.g. 6 characters give 36 bits, so 4 bytes with 4 spare bits.
    if (chars.size() % 4 == 1) return std::nullopt;
    Bytes out;
    out.reserve(chars.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : chars) {
        // Callers pass only alphabet characters, so b64Value never gives -1 here; older bits
        // shifted out of acc do no harm, as at most 13 unconsumed bits are ever pending.
        acc = (acc << 6) | static_cast<std::uint32_t>(b64Value(c));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
        }
    }
    return out;
}
}  // namespace

std::string hexEncode(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (auto b : bytes) {
        // High nibble first, so 0xA5 becomes "a5".
        out.push_back(HEX[b >> 4]);
        out.push_back(HEX[b & 0x0F]);
    }
    return out;
}

std::optional<Bytes> hexDecode(std::string_view hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    Bytes out(hex.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        int hi = hexValue(hex[2 * i]);
        int lo = hexValue(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return out;
}

std::string base64Encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Whole 3-byte groups only; writing the test as i + 2 < size keeps it from wrapping for inputs
    // shorter than 3 bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        std::uint32_t v = static_cast<std::uint32_t>(bytes[i]) << 16 |
                          static_cast<std::uint32_t>(bytes[i + 1]) << 8 | bytes[i + 2];
        out.push_back(B64[v >> 18 & 63]);
        out.push_back(B64[v >> 12 & 63]);
        out.push_back(B64[v >> 6 & 63]);
        out.push_back(B64[v & 63]);
    }
    // rest is 0, 1 or 2: one byte gives two characters plus "==", two bytes give three plus "=",
    // e.g. "ab" encodes to "YWI=".
    std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        std::uint32_t v = static_cast<std::uint32_t>(bytes[i]) << 16;
        out.push_back(B64[v >> 18 & 63]);
        out.push_back(B64[v >> 12 & 63]);
        out += "==";
    } else if (rest == 2) {
        std::uint32_t v = static_cast<std::uint32_t>(bytes[i]) << 16 |
                          static_cast<std::uint32_t>(bytes[i + 1]) << 8;
        out.push_back(B64[v >> 18 & 63]);
        out.push_back(B64[v >> 12 & 63]);
        out.push_back(B64[v >> 6 & 63]);
        out.push_back('=');
    }
    return out;
}

std::optional<Bytes> base64Decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t pad = 0;
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    // At most two '=' are stripped; a third stays in body and fails the alphabet check below.
    std::string_view body = text.substr(0, text.size() - pad);
    for (char c : body) {
        if (b64Value(c) < 0) return std::nullopt;
    }
    auto out = decodeSextets(body);
    if (!out) return std::nullopt;
    // Canonical form only: re-encoding must give the input back (rejects non-zero spare bits).
    if (base64Encode(*out) != text) return std::nullopt;
    return out;
}

std::optional<Bytes> base64DecodeLenient(std::string_view text) {
    std::string chars;
    chars.reserve(text.size());
    for (char c : text) {
        // Everything after the first '=' is ignored, even alphabet characters.
        if (c == '=') break;
        if (b64Value(c) >= 0) chars.push_back(c);
    }
    return decodeSextets(chars);
}

Bytes secureRandomBytes(std::size_t count) {
    Bytes out(count);
    // Zero skips the generator and returns an empty vector; RAND_bytes takes its count as an int.
    if (count > 0 && RAND_bytes(out.data(), static_cast<int>(count)) != 1) {
        throw std::runtime_error("secure random generator failed");
    }
    return out;
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // Two empty strings compare equal without calling CRYPTO_memcmp; only contents of equal length
    // reach the constant-time comparison.
    return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace fl
