#pragma once

#include "runtime/task.h"

#include <optional>
#include <string>
#include <string_view>

namespace fl {

// The answer to "has this changed since the version I hold?".
struct ConditionalAnswer {
    // Absent: the backend said 304, what the caller holds is current.
    std::optional<std::string> body;
    // The version of `body` (its ETag), to name in the next question; absent when the backend
    // gave none.
    std::optional<std::string> version;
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
