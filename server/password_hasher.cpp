/*
 * Stores passwords as scrypt keys derived through OpenSSL. hash draws a fresh 16-byte salt,
 * derives a 32-byte key with the hasher's own parameters and writes parameters, salt and key as
 * one `$`-separated text. verify reads all of these back from such a text, derives again with the
 * parameters it found and compares the keys in constant time. burn runs a derivation with the
 * hasher's parameters and discards the result.
 */
#include "server/password_hasher.h"

#include "runtime/bytes.h"

#include <openssl/evp.h>

#include <charconv>
#include <stdexcept>
#include <vector>

namespace fl::server {
namespace {

constexpr std::size_t SALT_BYTES = 16;
constexpr std::size_t KEY_BYTES = 32;

std::optional<Bytes> derive(std::string_view password, const Bytes& salt, const ScryptParams& p) {
    // Parameters outside these bounds are refused before OpenSSL sees them, so a stored text
    // naming a huge logN makes verify return false instead of allocating.
    if (p.logN < 1 || p.logN > 22 || p.r < 1 || p.r > 32 || p.p < 1 || p.p > 16) return std::nullopt;
    const std::uint64_t n = std::uint64_t{1} << p.logN;
    // scrypt needs 128 * r * N bytes for its table (plus a little); allow that and no more.
    const std::uint64_t maxmem = 128ull * p.r * (n + p.p + 2) + (1u << 20);
    Bytes key(KEY_BYTES);
    if (EVP_PBE_scrypt(password.data(), password.size(), salt.data(), salt.size(), n, p.r, p.p, maxmem, key.data(),
                       key.size()) != 1) {
        return std::nullopt;
    }
    return key;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const auto at = s.find(sep, start);
        // Every separator closes a part, so "a$$b" gives "a", "", "b", and a trailing separator
        // leaves an empty last part.
        parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) break;
        start = at + 1;
    }
    return parts;
}

std::optional<unsigned> parseUnsigned(std::string_view s) {
    unsigned v = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // Rejects empty text, signs, trailing characters and values too large for unsigned.
    if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

}  // namespace

std::string PasswordHasher::hash(std::string_view password) const {
    const Bytes salt = secureRandomBytes(SALT_BYTES);
    const auto key = derive(password, salt, params_);
    if (!key) throw std::runtime_error("scrypt key derivation failed");
    return "scrypt$" + std::to_string(params_.logN) + "$" + std::to_string(params_.r) + "$" +
           std::to_string(params_.p) + "$" + base64Encode(salt) + "$" + base64Encode(*key);
}

bool PasswordHasher::verify(std::string_view password, std::string_view stored) {
    const auto parts = split(stored, '$');
    // Exactly six parts: the tag, three parameters, salt and key.
    if (parts.size() != 6 || parts[0] != "scrypt") return false;
    const auto logN = parseUnsigned(parts[1]);
    const auto r = parseUnsigned(parts[2]);
    const auto p = parseUnsigned(parts[3]);
    const auto salt = base64Decode(parts[4]);
    const auto expected = base64Decode(parts[5]);
    if (!logN || !r || !p || !salt || !expected || expected->size() != KEY_BYTES) return false;
    // Uses the stored parameters, not params_, so texts made before a parameter change still
    // verify.
    const auto key = derive(password, *salt, ScryptParams{*logN, *r, *p});
    if (!key) return false;
    return constantTimeEquals(toString(*key), toString(*expected));
}

void PasswordHasher::burn(std::string_view password) const {
    // The cost comes from params_, so it matches a verify of a text made with the same parameters;
    // the derived key is never used.
    const Bytes salt(SALT_BYTES, 0);
    (void)derive(password, salt, params_);
}

}  // namespace fl::server
