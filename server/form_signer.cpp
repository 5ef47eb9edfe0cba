/*
 * Makes and checks signed values for browsers. Each value is a plain part, a dot, then a hex
 * HMAC-SHA-256 over a purpose label, a newline and the message, keyed with a secret kept in the
 * database. Form tokens carry their issue time in milliseconds before the dot, and device cookies
 * carry a 32-character random id. Checks rebuild the MAC from the plain part and the caller's
 * binding or user name, then compare the two in constant time.
 */
#include "server/form_signer.h"

#include "runtime/bytes.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <charconv>

namespace fl::server {
namespace {

// Runs over every byte instead of stopping at the first mismatch, so timing shows only whether the
// lengths differ.
bool sameText(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

std::string loadSecret(Database& db) {
    return db.transaction([](Connection& d) {
        // ON CONFLICT DO NOTHING means the first instance to insert sets the secret, and every
        // instance then reads that same row back.
        Statement add(d, "INSERT INTO server_secrets (name, value) VALUES (?, ?) ON CONFLICT DO NOTHING");
        add.bind(1, "forms").bind(2, hexEncode(secureRandomBytes(32)));
        add.step();
        Statement get(d, "SELECT value FROM server_secrets WHERE name = ?");
        get.bind(1, "forms");
        if (!get.step()) throw DatabaseError("the server secret is missing", 0);
        return get.text(0);
    });
}

}  // namespace

FormSigner::FormSigner(Database& db, NowFn now) : secret_(loadSecret(db)), now_(std::move(now)) {}
FormSigner::FormSigner(std::string secret, NowFn now) : secret_(std::move(secret)), now_(std::move(now)) {}

std::string FormSigner::mac(std::string_view purpose, std::string_view message) const {
    // The purpose label keeps the two uses apart, so a device MAC never checks as a form token for
    // the same message.
    std::string input(purpose);
    input += '\n';
    input += message;
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), secret_.data(), static_cast<int>(secret_.size()), reinterpret_cast<const unsigned char*>(input.data()),
         input.size(), out, &length);
    return hexEncode(std::span<const std::uint8_t>(out, length));
}

std::string FormSigner::formToken(std::string_view binding) const {
    const auto issued = std::to_string(toMillis(now_()));
    return issued + "." + mac("sign-in form", issued + "\n" + std::string(binding));
}

bool FormSigner::checkFormToken(std::string_view token, std::string_view binding, std::chrono::seconds maxAge) const {
    const auto dot = token.find('.');
    if (binding.empty() || dot == std::string_view::npos || dot == 0) return false;
    const auto issuedText = token.substr(0, dot);
    std::int64_t issued = 0;
    const auto [end, ec] = std::from_chars(issuedText.data(), issuedText.data() + issuedText.size(), issued);
    // The whole time text must parse as a number, so "12x" fails here.
    if (ec != std::errc() || end != issuedText.data() + issuedText.size()) return false;
    const auto expected = mac("sign-in form", std::string(issuedText) + "\n" + std::string(binding));
    if (!sameText(token.substr(dot + 1), expected)) return false;
    const auto age = toMillis(now_()) - issued;
    // Accepts tokens issued up to 60 s ahead to allow for clock skew. With a maxAge of 3600 s, the
    // age must fall between -60000 and 3600000 ms.
    return age >= -60'000 && age <= std::chrono::duration_cast<std::chrono::milliseconds>(maxAge).count();
}

std::string FormSigner::deviceCookie(std::string_view username) const {
    const auto id = hexEncode(secureRandomBytes(16));
    return id + "." + mac("device", id + "\n" + std::string(username));
}

std::optional<std::string> FormSigner::checkDeviceCookie(std::string_view value, std::string_view username) const {
    const auto dot = value.find('.');
    // 16 random bytes hex-encode to 32 characters, so the dot of a genuine cookie sits at index
    // 32.
    if (dot != 32 || username.empty()) return std::nullopt;
    const auto id = value.substr(0, dot);
    if (!sameText(value.substr(dot + 1), mac("device", std::string(id) + "\n" + std::string(username)))) return std::nullopt;
    return std::string(id);
}

}  // namespace fl::server
