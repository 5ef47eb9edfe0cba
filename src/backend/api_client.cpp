/*
 * Sends backend requests with a bearer token taken from the keychain or, failing that, the session
 * token source. exchange answers a 401 by awaiting a renewal, rereading the token and sending once
 * more. refreshToken keeps at most one Renewal in refreshTask_ and spawns runRenewal on the main
 * executor. Each caller suspends in RenewalAwaiter until runRenewal marks the renewal finished,
 * clears refreshTask_ and posts every waiter back to its own executor. renew posts the current
 * token and stores the returned access token in the keychain.
 */
#include "backend/api_client.h"

#include "backend/api_error.h"
#include "backend/endpoints.h"
#include "backend/keychain_helper.h"
#include "diagnostics/measured_operation.h"
#include "runtime/async.h"

#include <nlohmann/json.hpp>

#include <coroutine>
#include <vector>

namespace fl {

// One renewal in flight; every caller that met a 401 meanwhile waits for its outcome.
struct ApiClient::Renewal {
    // Set before any waiter is resumed, so a caller that awaits after the end does not suspend.
    bool finished = false;
    // Rethrown in every waiter's await_resume, so all callers see the same failure.
    std::exception_ptr error;
    std::vector<std::pair<std::coroutine_handle<>, Executor*>> waiters;
};

struct ApiClient::RenewalAwaiter {
    std::shared_ptr<Renewal> renewal;
    bool await_ready() const noexcept { return renewal->finished; }
    template <typename P>
    void await_suspend(std::coroutine_handle<P> h) {
        // The executor is stored with the handle so that runRenewal resumes each waiter on its own
        // executor rather than inline.
        renewal->waiters.emplace_back(h, detail::contextOf(h).executor);
    }
    void await_resume() const {
        if (renewal->error) std::rethrow_exception(renewal->error);
    }
};

namespace {

// The value of an existing header of that name is overwritten, so the retry carries one
// Authorization header, not two.
void setHeader(HttpRequest& request, const std::string& name, std::string value) {
    for (auto& [key, existing] : request.headers) {
        if (key == name) {
            existing = std::move(value);
            return;
        }
    }
    request.headers.emplace_back(name, std::move(value));
}

// The renewal answer is a JSON object of strings; anything else counts as malformed.
std::optional<std::string> accessTokenFrom(const std::string& body) {
    try {
        const auto doc = nlohmann::json::parse(body);
        if (!doc.is_object()) return std::nullopt;
        for (const auto& [key, value] : doc.items()) {
            // Every value must be a string. For example, {"accessToken":"x","expiresIn":3600} is
            // refused because of the number.
            if (!value.is_string()) return std::nullopt;
        }
        if (!doc.contains("accessToken")) return std::nullopt;
        return doc["accessToken"].get<std::string>();
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

}  // namespace

ApiClient::ApiClient(HttpClient& http, KeychainHelper& keychain, TelemetryReporter& telemetry, Console& console,
                     Executor& main, ApiHosts hosts)
    : http_(http), keychain_(keychain), telemetry_(telemetry), console_(console), main_(main), hosts_(std::move(hosts)) {}

ApiClient::~ApiClient() = default;

Task<std::optional<std::string>> ApiClient::currentAccessToken() {
    auto read = keychain_.read(std::string(KeychainHelper::ACCESS_TOKEN_KEY));
    auto stored = co_await std::move(read);
    // A keychain token takes precedence over the session token.
    if (stored) co_return stored;
    if (sessionTokens_) co_return sessionTokens_->sessionToken();
    co_return std::nullopt;
}

void ApiClient::failUnauthorized() {
    console_.print("❌ Refresh failed. User must log in again.");
    // The callback runs before the throw, so the agent hears about the expiry even when the caller
    // swallows the error.
    if (onUnauthorized_) onUnauthorized_();
    throw APIError(APIError::unauthorized);
}

Task<ApiClient::Exchange> ApiClient::exchange(HttpRequest req) {
    auto readToken = currentAccessToken();
    const auto token = co_await std::move(readToken);
    // Without any token, no request is sent at all.
    if (!token) {
        if (onUnauthorized_) onUnauthorized_();
        throw APIError(APIError::unauthorized);
    }
    setHeader(req, "Authorization", "Bearer " + *token);

    auto firstSend = http_.send(req);
    HttpResponse response = co_await std::move(firstSend);  // transport errors reach the caller unchanged

    if (response.status == 401) {
        bool renewed = false;
        try {
            auto renewal = refreshToken();
            co_await std::move(renewal);
            renewed = true;
        } catch (const CancelledError&) {
            throw;
        } catch (...) {
        }
        if (!renewed) failUnauthorized();

        auto rereadToken = currentAccessToken();
        // If the reread finds no token, the old Authorization header is sent again.
        if (const auto fresh = co_await std::move(rereadToken)) setHeader(req, "Authorization", "Bearer " + *fresh);
        console_.print("🔁 Retrying original request...");
        std::optional<HttpResponse> retried;
        try {
            auto secondSend = http_.send(req);
            retried = co_await std::move(secondSend);
        } catch (const TransportError&) {
        }
        if (!retried) failUnauthorized();
        co_return Exchange{std::move(*retried), true};
    }
    co_return Exchange{std::move(response), false};
}

Task<std::string> ApiClient::request(std::string url, std::string method, std::optional<std::string> body) {
    HttpRequest req;
    req.url = std::move(url);
    req.method = std::move(method);
    req.timeout = REQUEST_TIMEOUT;
    req.headers.emplace_back("Content-Type", "application/json");
    if (body) req.body = std::move(*body);

    auto send = exchange(std::move(req));
    Exchange answer = co_await std::move(send);
    if (answer.retried) co_return std::move(answer.response.body);  // whatever its status
    // Without a retry, only statuses 200 through 299 return a body.
    if (answer.response.status >= 200 && answer.response.status <= 299) co_return std::move(answer.response.body);
    throw APIError(APIError::badResponse);
}

Task<ApiClient::Conditional> ApiClient::requestIfNoneMatch(std::string url, std::optional<std::string> etag) {
    HttpRequest req;
    req.url = std::move(url);
    req.method = "GET";
    req.timeout = REQUEST_TIMEOUT;
    req.headers.emplace_back("Content-Type", "application/json");
    // An empty etag is treated like none.
    if (etag && !etag->empty()) req.headers.emplace_back("If-None-Match", *etag);

    auto send = exchange(std::move(req));
    Exchange answer = co_await std::move(send);
    HttpResponse& response = answer.response;
    // Only a question that named a version can be answered "not modified".
    if (response.status == 304 && etag && !etag->empty()) co_return Conditional{true, {}, etag};
    // A 304 to a request without an etag falls through here and fails as badResponse.
    if (response.status < 200 || response.status > 299) throw APIError(APIError::badResponse);
    Conditional changed{false, std::move(response.body), std::nullopt};
    // An empty ETag header leaves etag unset.
    if (const auto tag = response.headers.find("etag"); tag != response.headers.end() && !tag->second.empty())
        changed.etag = tag->second;
    co_return changed;
}

Task<void> ApiClient::refreshToken() {
    console_.print("🚨 401 Unauthorized. Attempting refresh...");
    auto renewal = refreshTask_;
    // A renewal already in flight is joined rather than started again.
    if (!renewal) {
        renewal = std::make_shared<Renewal>();
        refreshTask_ = renewal;
        // Detached, so that one caller's cancellation does not end the renewal the others wait for.
        spawn(main_, runRenewal(renewal));
    }
    RenewalAwaiter outcome{renewal};
    // If the renewal has already finished, await_ready lets the caller continue without
    // suspending.
    co_await outcome;
}

Task<void> ApiClient::runRenewal(std::shared_ptr<Renewal> renewal) {
    try {
        auto exchange = renew();
        co_await measured(telemetry_, std::string(TOKEN_ROTATION_PHASE), std::move(exchange));
    } catch (...) {
        renewal->error = std::current_exception();
    }
    renewal->finished = true;
    // The renewal clears refreshTask_ only if it still holds this renewal, so a newer renewal
    // stored there is left in place.
    if (refreshTask_ == renewal) refreshTask_.reset();
    // std::exchange empties the list before the waiters are resumed, so each waiter is posted
    // exactly once.
    for (auto& [handle, executor] : std::exchange(renewal->waiters, {})) {
        auto waiter = handle;
        executor->post([waiter] { waiter.resume(); });
    }
}

Task<void> ApiClient::renew() {
    auto readToken = currentAccessToken();
    const auto token = co_await std::move(readToken);
    // The current access token is what gets sent for renewal.
    if (!token) throw DomainError("Auth", 401, "No refresh token available");

    HttpRequest req;
    req.method = "POST";
    req.url = endpoint(endpoints::AUTH_REFRESH);
    req.timeout = RENEWAL_TIMEOUT;
    req.headers.emplace_back("Content-Type", "application/json");
    // Invalid UTF-8 in the token is replaced instead of making dump throw.
    req.body = nlohmann::json{{"token", *token}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

    auto send = http_.send(std::move(req));
    const HttpResponse response = co_await std::move(send);
    // Only exactly 200 counts as success, so even a 201 fails.
    if (response.status != 200) {
        throw DomainError("Auth", response.status,
                          "Refresh failed: Server returned " + std::to_string(response.status));
    }
    const auto accessToken = accessTokenFrom(response.body);
    // Code -2 marks an answer that was not a JSON object of strings with an accessToken.
    if (!accessToken) throw DomainError("Auth", -2, "Malformed JSON response");
    auto store = keychain_.save(std::string(KeychainHelper::ACCESS_TOKEN_KEY), *accessToken);
    co_await std::move(store);
    console_.print("🔄 [Session] Tokens rotated successfully.");
}

Task<bool> ApiClient::revokeSession(std::string token) {
    HttpRequest req;
    req.method = "POST";
    req.url = endpoint(endpoints::AUTH_LOGOUT);
    req.timeout = REVOKE_TIMEOUT;
    // Caps the answer at 65536 bytes.
    req.maxResponseBytes = 64 * 1024;
    req.headers.emplace_back("Authorization", "Bearer " + token);
    try {
        auto send = http_.send(std::move(req));
        const HttpResponse response = co_await std::move(send);
        // 401: the server no longer knows the token, which is what signing out wants.
        co_return (response.status >= 200 && response.status < 300) || response.status == 401;
    } catch (const CancelledError&) {
        throw;
    } catch (const std::exception&) {
        co_return false;
    }
}

Task<void> ApiClient::uploadTelemetry(std::string compactJson) {
    // This uses request, so statuses outside 2xx throw, apart from the answer to a retry after
    // renewal.
    auto post = request(endpoint(endpoints::TELEMETRY_ERROR), "POST", std::move(compactJson));
    co_await std::move(post);
}

}  // namespace fl
