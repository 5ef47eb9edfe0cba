/*
 * Seals a secret with AES-256-GCM through OpenSSL, opens it again, and builds the verifier and
 * link that go with a share. encrypt draws a fresh key and nonce and writes ciphertext then tag
 * into one buffer, which it returns with the nonce and key, all Base64-encoded. decrypt splits
 * that buffer again, taking the last 16 bytes as the tag. Each cipher context is owned by a
 * unique_ptr, so every early return frees it.
 */
#include "secure_share/secret_encryption.h"

#include "backend/endpoints.h"
#include "runtime/bytes.h"
#include "runtime/hash.h"

#include <openssl/evp.h>

#include <memory>

namespace fl {
namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherCtx newCtx() { return {EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free}; }

int asInt(std::size_t n) { return static_cast<int>(n); }

}  // namespace

// The lead byte fixes the sequence length and its first payload bits. Each continuation byte must
// match 10xxxxxx and adds six bits. The decoded value must then reach the minimum for its length:
// C0 80 decodes to 0 but needs at least 0x80, so that overlong form fails. A sequence cut off by
// the end of the text fails before anything past the end is read.
bool isValidUtf8(std::string_view text) {
    std::size_t i = 0;
    const auto n = text.size();
    while (i < n) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t len = 0;
        char32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + len > n) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(text[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        const char32_t minimum = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
        if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

std::variant<CryptoProvider::Sealed, CryptoProvider::CryptoError> CryptoProvider::encrypt(std::string_view secret) {
    if (!isValidUtf8(secret)) return CryptoError::encryptionFailed;
    Bytes key;
    Bytes iv;
    try {
        key = secureRandomBytes(KEY_BYTES);
        iv = secureRandomBytes(IV_BYTES);
    } catch (const std::exception&) {
        return CryptoError::encryptionFailed;
    }
    auto ctx = newCtx();
    if (!ctx) return CryptoError::encryptionFailed;
    // GCM adds no padding, so the plaintext size plus room for the tag after it is enough.
    Bytes out(secret.size() + TAG_BYTES);
    int len = 0;
    int total = 0;
    const auto plain = asBytes(secret);
    // The cipher is chosen first and the key and nonce set only in a second init, once the context
    // knows the 12-byte nonce length.
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, asInt(IV_BYTES), nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), iv.data()) != 1) {
        return CryptoError::encryptionFailed;
    }
    // An empty secret skips the update, but Final and the tag still run, so the output is just the
    // 16-byte tag.
    if (!plain.empty()) {
        if (EVP_EncryptUpdate(ctx.get(), out.data(), &len, plain.data(), asInt(plain.size())) != 1)
            return CryptoError::encryptionFailed;
        total = len;
    }
    if (EVP_EncryptFinal_ex(ctx.get(), out.data() + total, &len) != 1) return CryptoError::encryptionFailed;
    total += len;
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, asInt(TAG_BYTES), out.data() + total) != 1)
        return CryptoError::encryptionFailed;
    // Trims to the bytes actually written plus the tag; for GCM, total equals the plaintext size.
    out.resize(static_cast<std::size_t>(total) + TAG_BYTES);
    return Sealed{base64Encode(out), base64Encode(iv), base64Encode(key)};
}

std::variant<std::string, CryptoProvider::CryptoError> CryptoProvider::decrypt(std::string_view ciphertext,
                                                                               std::string_view iv,
                                                                               std::string_view key) {
    const auto keyBytes = base64Decode(key);
    // A key that does not decode to exactly 32 bytes is reported as invalidKey, apart from every
    // other failure.
    if (!keyBytes || keyBytes->size() != KEY_BYTES) return CryptoError::invalidKey;
    const auto ivBytes = base64Decode(iv);
    const auto sealed = base64Decode(ciphertext);
    if (!ivBytes || ivBytes->size() != IV_BYTES || !sealed || sealed->size() < TAG_BYTES)
        return CryptoError::decryptionFailed;
    // For a 21-byte payload, bytes 0..4 are the body and bytes 5..20 the tag.
    const std::size_t bodySize = sealed->size() - TAG_BYTES;
    auto ctx = newCtx();
    if (!ctx) return CryptoError::decryptionFailed;
    std::string plain(bodySize, '\0');
    int len = 0;
    int total = 0;
    Bytes tag(sealed->begin() + static_cast<std::ptrdiff_t>(bodySize), sealed->end());
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, asInt(IV_BYTES), nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, keyBytes->data(), ivBytes->data()) != 1) {
        return CryptoError::decryptionFailed;
    }
    if (bodySize > 0) {
        if (EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len, sealed->data(),
                              asInt(bodySize)) != 1)
            return CryptoError::decryptionFailed;
        total = len;
    }
    // The expected tag must be set before Final, which is where GCM checks it; on a mismatch Final
    // fails and the partly written plaintext is never returned.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, asInt(TAG_BYTES), tag.data()) != 1)
        return CryptoError::decryptionFailed;
    if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + total, &len) != 1)
        return CryptoError::decryptionFailed;
    plain.resize(static_cast<std::size_t>(total + len));
    return plain;
}

std::string_view describe(CryptoProvider::CryptoError error) {
    switch (error) {
        case CryptoProvider::CryptoError::encryptionFailed: return "encryption failed";
        case CryptoProvider::CryptoError::invalidKey: return "invalid key";
        case CryptoProvider::CryptoError::decryptionFailed: return "decryption failed";
    }
    return "unknown";
}

// A malformed key returns empty before any hashing, so it never yields a verifier.
std::string shareKeyVerifier(std::string_view keyBase64) {
    const auto key = base64Decode(keyBase64);
    if (!key || key->size() != CryptoProvider::KEY_BYTES) return {};
    return sha256Hex(std::span<const std::uint8_t>(key->data(), key->size()));
}

std::string makeSecretShareLink(std::string_view dashboardBase, std::string_view documentId, std::string_view key) {
    std::string link(dashboardBase);
    while (!link.empty() && link.back() == '/') link.pop_back();
    link += endpoints::SECURE_LINK_PREFIX;
    link += documentId;
    link += '#';
    link += key;
    return link;
}

}  // namespace fl
