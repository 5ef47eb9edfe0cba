/*
 * Turns a secret into a link. It encrypts locally, posts the ciphertext, nonce and key verifier as
 * JSON, and reads the document id from the reply. It then builds the link and puts it on the
 * clipboard. An encryption or URL failure throws before any request is sent.
 */
#include "secure_share/secure_secret_sharing.h"

#include "backend/endpoints.h"
#include "secure_share/secret_encryption.h"

#include <nlohmann/json.hpp>

#include <variant>

namespace fl {

SecureSecretSharing::SecureSecretSharing(SecretShareBackend& backend, Pasteboard& pasteboard)
    : backend_(backend), pasteboard_(pasteboard) {}

Task<std::string> SecureSecretSharing::createSecret(std::string secret) {
    auto sealed = CryptoProvider::encrypt(secret);
    if (const auto* error = std::get_if<CryptoProvider::CryptoError>(&sealed)) {
        throw SecretSharingError(SecretSharingError::Kind::encryptionFailed, std::string(describe(*error)));
    }
    const CryptoProvider::Sealed& parts = std::get<CryptoProvider::Sealed>(sealed);

    const auto url = backend_.endpoint(endpoints::SECRET_SHARES);
    if (!url) throw SecretSharingError(SecretSharingError::Kind::badURL, "bad URL");
    // The key stays on this device: the ciphertext and nonce are uploaded with the key's hash, which
    // lets the page prove a link's key before the one-time share is used up.
    const std::string body =
        nlohmann::json{{"ciphertext", parts.ciphertext}, {"iv", parts.iv}, {"verifier", shareKeyVerifier(parts.key)}}
            .dump();
    Task<std::string> upload = backend_.request(*url, "POST", body);
    const std::string answer = co_await std::move(upload);

    // Parsing with exceptions off yields a discarded value on bad JSON, which fails the object
    // check below and becomes invalidResponse.
    const auto reply = nlohmann::json::parse(answer, nullptr, false);
    if (!reply.is_object() || !reply.contains("document_id") || !reply["document_id"].is_string()) {
        throw SecretSharingError(SecretSharingError::Kind::invalidResponse,
                                 "The backend's answer has no \"document_id\" string.");
    }
    std::string link =
        makeSecretShareLink(backend_.dashboardBase(), reply["document_id"].get<std::string>(), parts.key);
    // The clipboard is touched only here, after every check has passed; the result of setString
    // does not change the returned link.
    pasteboard_.clearContents();
    (void)pasteboard_.setString(link);
    co_return link;
}

}  // namespace fl
