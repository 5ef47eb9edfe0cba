/*
 * Hands the user's access token to the engine or withdraws it, through the client's session path.
 * `pushSession` picks the token in a fixed order: the pending sign-in token, which is consumed on
 * use, then the keychain entry read by `storedToken`, then the in-memory session token.
 * `clearEngineSession` sends a DELETE and swallows every failure except cancellation.
 */
#include "detection/session_manager.h"

#include "agent/agent_service.h"
#include "detection/engine_contract.h"

#include <nlohmann/json.hpp>

namespace fl {

Task<std::optional<std::string>> SessionManager::storedToken() {
    try {
        Task<TokenRead> reading = tokens_.read(std::string(AgentService::ACCESS_TOKEN_KEY));
        TokenRead read = co_await std::move(reading);
        co_return std::move(read.value);
    } catch (const CancelledError&) {
        throw;
    } catch (...) {
        // An unreadable keychain is the same as no stored token here.
    }
    co_return std::nullopt;
}

Task<void> SessionManager::pushSession() {
    // `std::exchange` clears the pending token before any await, so it is tried at most once, even
    // when this push fails.
    std::optional<std::string> token = std::exchange(pendingEngineToken_, std::nullopt);
    if (!token) {
        Task<std::optional<std::string>> reading = storedToken();
        token = co_await std::move(reading);
    }
    if (!token) token = sessionToken_;
    // An empty string counts as no token: nothing is sent.
    if (!token || token->empty()) co_return;

    auto url = client_.url(engine_contract::SESSION_PATH);
    // Without a `configure` there is no engine address, so the push is skipped quietly.
    if (!url) co_return;
    std::string body;
    try {
        body = nlohmann::json{{"access_token", *token}}.dump();
    } catch (const nlohmann::json::exception&) {
        co_return;
    }
    try {
        Task<HttpResponse> posting = client_.post(std::move(*url), std::move(body), engine_contract::SESSION_TIMEOUT);
        const HttpResponse response = co_await std::move(posting);
        if (response.status != 200) {
            console_.print("\u26A0\uFE0F [Agent] Failed to push auth session to engine, status " +
                           std::to_string(response.status));
        }
    } catch (const TransportError& e) {
        console_.print(std::string("\u26A0\uFE0F [Agent] Failed to push auth session: ") + e.what());
    }
}

Task<void> SessionManager::clearEngineSession() {
    auto url = client_.url(engine_contract::SESSION_PATH);
    if (!url) co_return;
    try {
        Task<HttpResponse> deleting = client_.deleteRequest(std::move(*url), engine_contract::SESSION_TIMEOUT);
        (void)co_await std::move(deleting);
    } catch (const CancelledError&) {
        throw;
    } catch (...) {
        // Withdrawing is best effort: a gone engine has forgotten the token anyway.
    }
}

}  // namespace fl
