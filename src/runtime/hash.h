#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace fl {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::span<const std::uint8_t> bytes);
Sha256Digest sha256(std::string_view text);

// Lower-case hexadecimal SHA-256 of the text's UTF-8 bytes (64 characters).
std::string sha256Hex(std::string_view text);
std::string sha256Hex(std::span<const std::uint8_t> bytes);
// The digest-to-hex step on its own.
std::string sha256Hex(const Sha256Digest& digest);
// How a secret is named where people read it (console, log, lists): the first 8 hexadecimal
// characters of its SHA-256. Tells values apart without giving away any character of them.
std::string secretFingerprint(std::string_view secret);

// Incremental hashing for files and streams.
class Sha256Hasher {
public:
    Sha256Hasher();
    ~Sha256Hasher();
    Sha256Hasher(const Sha256Hasher&) = delete;
    Sha256Hasher& operator=(const Sha256Hasher&) = delete;
    void update(std::span<const std::uint8_t> bytes);
    Sha256Digest finish();

private:
    void* ctx_;
};

}  // namespace fl
