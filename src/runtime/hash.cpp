/*
 * Wraps OpenSSL's EVP digest interface for SHA-256, both one-shot and incremental, and derives the
 * hex and fingerprint forms from the one-shot digest.
 */
#include "runtime/hash.h"

#include "runtime/bytes.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace fl {

Sha256Hasher::Sha256Hasher() : ctx_(EVP_MD_CTX_new()) {
    // The context is freed before throwing because a throwing constructor runs no destructor;
    // OpenSSL treats freeing a null context as a no-op.
    if (!ctx_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
        throw std::runtime_error("SHA-256 context could not be created");
    }
}

Sha256Hasher::~Sha256Hasher() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256Hasher::update(std::span<const std::uint8_t> bytes) {
    EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size());
}

Sha256Digest Sha256Hasher::finish() {
    Sha256Digest d{};
    unsigned int len = 0;
    // A SHA-256 digest is 32 bytes, which fills the array exactly, so the reported length is not
    // checked.
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), d.data(), &len);
    return d;
}

Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
    Sha256Digest d{};
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), d.data(), &len, EVP_sha256(), nullptr);
    return d;
}

Sha256Digest sha256(std::string_view text) { return sha256(asBytes(text)); }

std::string sha256Hex(const Sha256Digest& digest) { return hexEncode(digest); }
std::string sha256Hex(std::string_view text) { return hexEncode(sha256(text)); }
std::string sha256Hex(std::span<const std::uint8_t> bytes) { return hexEncode(sha256(bytes)); }
// The eight hex characters are the first four digest bytes.
std::string secretFingerprint(std::string_view secret) { return sha256Hex(secret).substr(0, 8); }

}  // namespace fl
