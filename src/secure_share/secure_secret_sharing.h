#pragma once

#include "ports/pasteboard.h"
#include "runtime/task.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace fl {

// The one backend call of secret sharing. The API client satisfies it (see
// `ApiClientSecretShareBackend`); tests script it.
class SecretShareBackend {
public:
    virtual ~SecretShareBackend() = default;
    // API base + path; absent when no URL can be formed.
    virtual std::optional<std::string> endpoint(std::string_view path) const = 0;
    // Where secure links open.
    virtual std::string dashboardBase() const = 0;
    // The body of a 2xx answer; throws the client's error otherwise.
    virtual Task<std::string> request(std::string url, std::string method, std::optional<std::string> body) = 0;
};

// Adapts any client with `endpoint(path)`, `hosts().dashboardHost` and `request(url, method, body)`.
template <typename Client>
class ApiClientSecretShareBackend : public SecretShareBackend {
public:
    explicit ApiClientSecretShareBackend(Client& client) : client_(client) {}
    std::optional<std::string> endpoint(std::string_view path) const override { return client_.endpoint(path); }
    std::string dashboardBase() const override { return client_.hosts().dashboardHost; }
    Task<std::string> request(std::string url, std::string method, std::optional<std::string> body) override {
        return client_.request(std::move(url), std::move(method), std::move(body));
    }

private:
    Client& client_;
};

struct SecretSharingError : std::runtime_error {
    enum class Kind { encryptionFailed, badURL, invalidResponse };
    SecretSharingError(Kind k, const std::string& description) : std::runtime_error(description), kind(k) {}
    Kind kind;
};

// Turns a secret into a one-time link: encrypted here with a fresh key, only the ciphertext and
// nonce uploaded, the key carried in the link's fragment. The link also goes to the clipboard.
class SecureSecretSharing {
public:
    SecureSecretSharing(SecretShareBackend& backend, Pasteboard& pasteboard);

    // The link; throws SecretSharingError, or the backend's error unchanged. A failure leaves
    // the clipboard as it was.
    Task<std::string> createSecret(std::string secret);

private:
    SecretShareBackend& backend_;
    Pasteboard& pasteboard_;
};

using SecretSharingService = SecureSecretSharing;

}  // namespace fl
