#pragma once

#include "runtime/task.h"

#include <optional>
#include <string>
#include <string_view>

namespace fl {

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
};

}  // namespace fl
