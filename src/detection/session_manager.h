#pragma once

#include "agent/session_managing.h"
#include "agent/token_store.h"
#include "backend/api_client.h"
#include "detection/local_internal_client.h"
#include "runtime/console.h"

#include <optional>
#include <string>

namespace fl {

// Keeps the user's access token in memory where the agent needs it there (the keychain refused
// it, or a sign-in waits to be handed to the engine) and hands it to, or withdraws it from, the
// engine. Main executor.
class SessionManager : public SessionManaging, public SessionTokenSource {
public:
    SessionManager(LocalInternalClient& client, TokenStore& tokens, Console& console)
        : client_(client), tokens_(tokens), console_(console) {}

    std::optional<std::string> sessionToken() const override { return sessionToken_; }
    std::optional<std::string> sessionToken() override { return sessionToken_; }
    void setSessionToken(std::optional<std::string> token) override { sessionToken_ = std::move(token); }
    std::optional<std::string> pendingEngineToken() const override { return pendingEngineToken_; }
    void setPendingEngineToken(std::optional<std::string> token) override { pendingEngineToken_ = std::move(token); }

    // Sends the latest sign-in's token (else the stored one, else the session-only one) to the
    // engine once. Failures are printed, never retried.
    Task<void> pushSession() override;
    // Asks the engine to forget the token; the outcome is ignored.
    Task<void> clearEngineSession() override;

private:
    Task<std::optional<std::string>> storedToken();

    LocalInternalClient& client_;
    TokenStore& tokens_;
    Console& console_;
    std::optional<std::string> sessionToken_;
    std::optional<std::string> pendingEngineToken_;
};

}  // namespace fl
