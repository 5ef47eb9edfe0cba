#pragma once

#include "runtime/hash.h"
#include "runtime/task.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace fl {

// The answer to "has this changed since the version I hold?".
struct ConditionalAnswer {
    // Absent: the backend said 304, what the caller holds is current.
    std::optional<std::string> body;
    // The version of `body` (its ETag), to name in the next question; absent when the backend
    // gave none.
    std::optional<std::string> version;
};

// What a polled document last put in force: the version to ask with next and the digest of its
// bytes. A 304, or the very bytes in force under a version not seen before (a backend without
// tags, the first question of a run), need no decoding.
class PolledDocument {
public:
    const std::optional<std::string>& version() const { return version_; }
    // The answer's body when its bytes are not those in force; nothing otherwise (the answer's
    // version is then taken as current). `applied` puts the body handed out in force.
    std::optional<std::string> news(ConditionalAnswer answer) {
        if (!answer.body) return std::nullopt;
        std::string digest = sha256Hex(*answer.body);
        if (digest_ == digest) {
            version_ = std::move(answer.version);
            return std::nullopt;
        }
        pendingDigest_ = std::move(digest);
        pendingVersion_ = std::move(answer.version);
        return std::move(answer.body);
    }
    void applied() {
        digest_ = std::exchange(pendingDigest_, std::nullopt);
        version_ = std::exchange(pendingVersion_, std::nullopt);
    }
    // What is in force came from elsewhere: the next answer is decoded whatever it holds.
    void forget() {
        digest_.reset();
        version_.reset();
    }

private:
    std::optional<std::string> version_;
    std::optional<std::string> digest_;
    std::optional<std::string> pendingVersion_;
    std::optional<std::string> pendingDigest_;
};

// The backend calls of the rule and allow-list stores, answered by the API client in the
// product and by a scripted double in tests.
class ConfigurationBackend {
public:
    virtual ~ConfigurationBackend() = default;
    // API base + path (see backend/endpoints.h); absent when no URL can be formed.
    virtual std::optional<std::string> endpoint(std::string_view path) const = 0;
    // The body of a successful answer; throws the client's error otherwise.
    virtual Task<std::string> request(std::string url, std::string method,
                                      std::optional<std::string> body = std::nullopt) = 0;
    // A GET that names the version the caller holds (If-None-Match). A backend that keeps no
    // versions answers every question with the whole body, as this default does.
    virtual Task<ConditionalAnswer> requestIfChanged(std::string url, std::optional<std::string> heldVersion) {
        (void)heldVersion;
        Task<std::string> call = request(std::move(url), "GET");
        co_return ConditionalAnswer{co_await std::move(call), std::nullopt};
    }
};

}  // namespace fl
