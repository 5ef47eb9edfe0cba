#pragma once

// Local encryption of a secret into a one-time link: AES-256-GCM with a fresh key and nonce per
// secret. Only the ciphertext and nonce leave the device; the key travels in the link's fragment.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace fl {

class CryptoProvider {
public:
    enum class CryptoError { encryptionFailed, invalidKey, decryptionFailed };

    // Each field is standard Base64 with padding.
    struct Sealed {
        std::string ciphertext;  // ciphertext followed by the 16-byte tag
        std::string iv;          // 12-byte nonce
        std::string key;         // 32 raw key bytes (44 characters)
    };

    static constexpr std::size_t KEY_BYTES = 32;
    static constexpr std::size_t IV_BYTES = 12;
    static constexpr std::size_t TAG_BYTES = 16;

    // Fails with encryptionFailed when the text is not valid UTF-8 or the cipher fails.
    static std::variant<Sealed, CryptoError> encrypt(std::string_view secret);

    // The inverse, for tests and tools: invalidKey for a key that is not 32 Base64 bytes,
    // decryptionFailed for anything that does not authenticate.
    static std::variant<std::string, CryptoError> decrypt(std::string_view ciphertext, std::string_view iv,
                                                          std::string_view key);
};

std::string_view describe(CryptoProvider::CryptoError error);

// "<dashboard>/secret-share/<documentId>#<key>": the key goes into the fragment unchanged, so the
// browser never sends it to the server.
std::string makeSecretShareLink(std::string_view dashboardBase, std::string_view documentId, std::string_view key);

// What proves a link's key without revealing it: the lower-case hex SHA-256 of the 32 raw key
// bytes. The server keeps it with the share and releases the share only to a reader who presents
// it, so a mistyped link is told so and leaves the share in place. Empty for a key that does not
// decode to 32 bytes.
std::string shareKeyVerifier(std::string_view keyBase64);

// True when the bytes are well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool isValidUtf8(std::string_view text);

}  // namespace fl
