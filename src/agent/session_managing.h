#pragma once

#include "runtime/task.h"

#include <optional>
#include <string>

namespace fl {

// The in-memory copies of the user's access token and its hand-over to the engine.
class SessionManaging {
public:
    virtual ~SessionManaging() = default;
    // The token kept only in memory when the keychain refused to store it.
    virtual std::optional<std::string> sessionToken() const = 0;
    virtual void setSessionToken(std::optional<std::string> token) = 0;
    // The token of the latest sign-in, waiting to be pushed to the engine.
    virtual std::optional<std::string> pendingEngineToken() const = 0;
    virtual void setPendingEngineToken(std::optional<std::string> token) = 0;
    virtual Task<void> pushSession() = 0;
    virtual Task<void> clearEngineSession() = 0;
};

}  // namespace fl
