#pragma once

#include "backend/api_hosts.h"
#include "diagnostics/telemetry_throttler.h"
#include "runtime/console.h"
#include "runtime/executor.h"
#include "runtime/http_client.h"
#include "runtime/task.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace fl {

class KeychainHelper;
class TelemetryReporter;

// The in-memory session token the agent keeps when the keychain refused to store the access token.
class SessionTokenSource {
public:
    virtual ~SessionTokenSource() = default;
    virtual std::optional<std::string> sessionToken() = 0;
};

// Every call to the management backend. Adds the bearer token, renews an expired session once for
// all callers that meet the expiry together, retries once, and tells the agent when the user must
// sign in again. Lives on the main executor; it must outlive the requests it runs.
class ApiClient : public TelemetryUploader {
public:
    static constexpr Duration REQUEST_TIMEOUT = std::chrono::seconds(30);
    static constexpr Duration RENEWAL_TIMEOUT = std::chrono::seconds(60);
    static constexpr std::string_view TOKEN_ROTATION_PHASE = "Token Rotation";

    ApiClient(HttpClient& http, KeychainHelper& keychain, TelemetryReporter& telemetry, Console& console,
              Executor& main, ApiHosts hosts);
    ~ApiClient() override;
    ApiClient(const ApiClient&) = delete;
    ApiClient& operator=(const ApiClient&) = delete;

    void setSessionTokenSource(SessionTokenSource* source) { sessionTokens_ = source; }
    void setOnUnauthorized(std::function<void()> onUnauthorized) { onUnauthorized_ = std::move(onUnauthorized); }

    const ApiHosts& hosts() const { return hosts_; }
    // API base + path, e.g. endpoint(endpoints::ALLOWLIST).
    std::string endpoint(std::string_view path) const { return hosts_.endpoint(path); }

    // The response body of a 2xx answer (or of the retry after a renewal, whatever its status).
    // Fails with APIError, or with the transport's error unchanged.
    Task<std::string> request(std::string url, std::string method, std::optional<std::string> body = std::nullopt);
    // A GET carrying If-None-Match with `etag` (when there is one): 304 gives no body, a 2xx
    // its body and ETag. Renewal and retry as for request; any other status fails with APIError.
    struct Conditional {
        bool notModified = false;
        std::string body;
        std::optional<std::string> etag;
    };
    Task<Conditional> requestIfNoneMatch(std::string url, std::optional<std::string> etag);
    // Renews the access token; concurrent callers share one renewal and its outcome.
    Task<void> refreshToken();
    // Ends the session of `token` on the server (the user signed out). True when the server
    // confirmed it; a transport failure or any other answer is false, never thrown.
    Task<bool> revokeSession(std::string token);
    static constexpr Duration REVOKE_TIMEOUT = std::chrono::seconds(10);
    bool isRefreshing() const { return static_cast<bool>(refreshTask_); }

    // POSTs a telemetry record to "telemetry/error"; the answer's body is ignored.
    Task<void> uploadTelemetry(std::string compactJson) override;

private:
    struct Renewal;
    struct RenewalAwaiter;

    // Sends with the bearer token; on 401 renews once and sends again. The second answer is
    // returned whatever its status (`retried` set).
    struct Exchange {
        HttpResponse response;
        bool retried = false;
    };
    Task<Exchange> exchange(HttpRequest req);
    Task<std::optional<std::string>> currentAccessToken();
    Task<void> renew();
    Task<void> runRenewal(std::shared_ptr<Renewal> renewal);
    [[noreturn]] void failUnauthorized();

    HttpClient& http_;
    KeychainHelper& keychain_;
    TelemetryReporter& telemetry_;
    Console& console_;
    Executor& main_;
    ApiHosts hosts_;
    SessionTokenSource* sessionTokens_ = nullptr;
    std::function<void()> onUnauthorized_;
    std::shared_ptr<Renewal> refreshTask_;
};

}  // namespace fl
