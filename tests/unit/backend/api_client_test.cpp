/*
 * Exercises ApiClient against a FakeHttpClient and a simulated keychain, running each request task
 * on a VirtualExecutor and then checking what was sent and what came back. Each test stores or
 * omits a token, registers canned replies by method and path, spawns a request, and runs the
 * executor until idle. It then checks the result, the recorded requests, console lines and
 * telemetry. The fixture gives the client a FixedSessionToken fallback and counts calls of the
 * unauthorized callback, so a forced sign-out can be told apart from a plain failure. The renewal
 * tests rely on routeOnce replies being used up in the order they were registered, before any
 * standing route for the same path.
 */
#include "backend/api_client.h"
#include "backend/api_error.h"
#include "backend/keychain_helper.h"
#include "diagnostics/local_logger.h"
#include "recording_telemetry_reporter.h"
#include "runtime/async.h"
#include "fake_http_client.h"
#include "runtime/virtual_executor.h"
#include "sim/sim_platform.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace fl {
namespace {

using R = RecordingTelemetryReporter::Report;
// The renewal endpoint: tests route it as a POST and count renewals by looking up requests to it.
constexpr const char* REFRESH_PATH = "/api/auth/refresh-legacy";

// Supplies the in-memory fallback token; token starts empty, so tests that never set it give the
// client nothing from this source.
class FixedSessionToken : public SessionTokenSource {
public:
    std::optional<std::string> sessionToken() override { return token; }
    std::optional<std::string> token;
};

// Exact, case-sensitive name match, returning the first hit; nullopt lets tests assert that a
// header was not sent.
std::optional<std::string> header(const HttpRequest& request, const std::string& name) {
    for (const auto& [key, value] : request.headers) {
        if (key == name) return value;
    }
    return std::nullopt;
}

class ApiClientTest : public ::testing::Test {
protected:
    // Both hooks point at fixture members, which already exist when the constructor body runs; the
    // callback only counts, so tests read unauthorizedCalls to see whether the user was signed
    // out.
    ApiClientTest() {
        api.setSessionTokenSource(&session);
        api.setOnUnauthorized([this] { ++unauthorizedCalls; });
    }

    void storeToken(const std::string& token) {
        // Writes straight into the simulated keychain with the helper's own access group,
        // bypassing KeychainHelper, so the client finds the token where the helper would have
        // saved it.
        platform.keychain.putItem({"FerrowToken", "com.mornvale.Ferrowline", keychain.accessGroup(), false}, token);
    }
    std::optional<std::string> storedToken() {
        return platform.keychain.itemValue({"FerrowToken", "com.mornvale.Ferrowline", keychain.accessGroup(), false});
    }
    // Only schedules the request on main; nothing is sent until a test runs the executor. Paths
    // are relative to /api/ on the test host.
    TaskHandle<std::string> start(const std::string& path, const std::string& method = "GET",
                                  std::optional<std::string> body = std::nullopt) {
        return spawn(main, api.request("https://api.test/api/" + path, method, std::move(body)));
    }
    // For the plain success path: it runs to idle, and handle.get() rethrows if the request
    // failed.
    std::string get(const std::string& path) {
        auto handle = start(path);
        main.runUntilIdle();
        EXPECT_TRUE(handle.done());
        return handle.get();
    }
    // ASSERT_TRUE here only leaves this helper, so the calling test goes on to its remaining
    // checks.
    void expectUnauthorized(const TaskHandle<std::string>& handle) {
        ASSERT_TRUE(handle.done());
        try {
            handle.get();
            ADD_FAILURE() << "expected APIError.unauthorized";
        } catch (const APIError& e) {
            EXPECT_EQ(e, APIError::unauthorized);
        }
    }

    // Members are built in declaration order: platform needs main, localLog needs platform's
    // paths, keychain needs those, and api needs keychain.
    VirtualExecutor main;
    sim::SimPlatform platform{main};
    LocalLogger localLog{LocalLogger::directoryIn(platform.paths.applicationSupportDirectory() / "Ferrowline")};
    RecordingTelemetryReporter telemetry;
    CapturingConsole console;
    // No relaunch requester is given here, because these tests never exercise that path.
    KeychainHelper keychain{platform.keychain, platform.bundle, platform.processInfo, localLog, telemetry, console, main,
                            nullptr};
    FakeHttpClient http;
    ApiClient api{http, keychain, telemetry, console, main, ApiHosts{"https://api.test", "https://dash.test"}};
    FixedSessionToken session;
    int unauthorizedCalls = 0;
};

// The token comes from the keychain, and the body is forwarded as given with a JSON content type.
TEST_F(ApiClientTest, RequestCarriesTheBearerTokenJsonTypeBodyAndThirtySecondTimeout) {
    storeToken("tok-1");
    http.route("POST", "/api/allowlist", FakeReply::status(201, R"({"ok":true})"));
    auto handle = start("allowlist", "POST", R"({"id":"x"})");
    main.runUntilIdle();
    EXPECT_EQ(handle.get(), R"({"ok":true})");

    const auto sent = http.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].url, "https://api.test/api/allowlist");
    EXPECT_EQ(header(sent[0], "Authorization"), "Bearer tok-1");
    EXPECT_EQ(header(sent[0], "Content-Type"), "application/json");
    EXPECT_EQ(sent[0].body, R"({"id":"x"})");
    EXPECT_EQ(sent[0].timeout, std::chrono::seconds(30));
}

// The first request has only the session token; once the keychain holds one, the keychain token
// wins.
TEST_F(ApiClientTest, SessionTokenIsUsedOnlyWhenTheKeychainHasNone) {
    session.token = "in-memory";
    http.route("GET", "/api/secret-rules", FakeReply::status(200, "[]"));
    get("secret-rules");
    storeToken("from-keychain");
    get("secret-rules");
    const auto sent = http.requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(header(sent[0], "Authorization"), "Bearer in-memory");
    EXPECT_EQ(header(sent[1], "Authorization"), "Bearer from-keychain");
}

// With neither source holding a token, the client fails before any HTTP call and fires the
// callback once.
TEST_F(ApiClientTest, WithoutAnyTokenNothingIsSentAndTheUserMustSignIn) {
    auto handle = start("allowlist");
    main.runUntilIdle();
    expectUnauthorized(handle);
    EXPECT_EQ(unauthorizedCalls, 1);
    EXPECT_EQ(http.requestCount(), 0u);
}

TEST_F(ApiClientTest, StatusesOtherThan2xxAnd401AreBadResponses) {
    storeToken("tok-1");
    // nullopt marks a status that must throw badResponse; for example 299 still returns "body",
    // while 300 fails.
    const std::pair<int, std::optional<std::string>> table[] = {
        {200, "body"}, {204, ""}, {299, "body"}, {300, std::nullopt}, {403, std::nullopt}, {500, std::nullopt},
    };
    for (const auto& [status, expected] : table) {
        // routeOnce per row keeps each status from leaking into the next iteration; 204 is given
        // an empty body to show that an empty 2xx body is returned as "".
        http.routeOnce("GET", "/api/targeting/apps", FakeReply::status(status, status == 204 ? "" : "body"));
        auto handle = start("targeting/apps");
        main.runUntilIdle();
        ASSERT_TRUE(handle.done());
        if (expected) {
            EXPECT_EQ(handle.get(), *expected) << status;
        } else {
            try {
                handle.get();
                ADD_FAILURE() << status << " should fail";
            } catch (const APIError& e) {
                EXPECT_EQ(e, APIError::badResponse) << status;
            }
        }
    }
    // No row triggers sign-out, because 401 is the only status that does and it is not in the
    // table.
    EXPECT_EQ(unauthorizedCalls, 0);
}

// "Has it changed since this version?": 304 is an answer (nothing changed) only to a question that
// named a version; a 2xx brings the body and its new version.
TEST_F(ApiClientTest, AConditionalGetNamesTheVersionAndTakes304AsUnchanged) {
    storeToken("tok-1");
    struct Case {
        const char* name;
        std::optional<std::string> held;
        FakeReply reply;
        std::optional<ApiClient::Conditional> expected;  // nullopt: APIError.badResponse
    };
    // Worked cases: held "v1" plus 304 gives notModified with an empty body and etag "v1", while a
    // 304 when nothing was held is an error. A 200 without an etag header yields etag nullopt.
    const std::vector<Case> cases = {
        {"unchanged", "\"v1\"", FakeReply::status(304, "", {{"etag", "\"v1\""}}), ApiClient::Conditional{true, "", "\"v1\""}},
        {"changed", "\"v1\"", FakeReply::status(200, "[2]", {{"etag", "\"v2\""}}), ApiClient::Conditional{false, "[2]", "\"v2\""}},
        {"no version held", std::nullopt, FakeReply::status(200, "[1]", {{"etag", "\"v1\""}}),
         ApiClient::Conditional{false, "[1]", "\"v1\""}},
        {"a backend without versions", "\"v1\"", FakeReply::status(200, "[1]"), ApiClient::Conditional{false, "[1]", std::nullopt}},
        {"304 to a question that named none", std::nullopt, FakeReply::status(304), std::nullopt},
        {"server error", "\"v1\"", FakeReply::status(500, "oops"), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        http.routeOnce("GET", "/api/secret-rules", c.reply);
        auto handle = spawn(main, api.requestIfNoneMatch("https://api.test/api/secret-rules", c.held));
        main.runUntilIdle();
        ASSERT_TRUE(handle.done());
        // header() gives nullopt when If-None-Match is absent, so this also checks that nothing is
        // sent when no version is held.
        EXPECT_EQ(header(*http.lastRequest(), "If-None-Match"), c.held);
        EXPECT_EQ(header(*http.lastRequest(), "Authorization"), "Bearer tok-1");
        if (!c.expected) {
            EXPECT_THROW(handle.get(), APIError);
            continue;
        }
        const auto answer = handle.get();
        EXPECT_EQ(answer.notModified, c.expected->notModified);
        EXPECT_EQ(answer.body, c.expected->body);
        EXPECT_EQ(answer.etag, c.expected->etag);
    }

    // An expired session: renewed, and the retry names the same version.
    http.routeOnce("GET", "/api/secret-rules", FakeReply::status(401));
    // The 401 is queued first, so the first send expires and the retry after renewal gets the 304.
    http.routeOnce("GET", "/api/secret-rules", FakeReply::status(304, "", {{"etag", "\"v1\""}}));
    http.route("POST", REFRESH_PATH, FakeReply::status(200, R"({"accessToken":"tok-2"})"));
    auto handle = spawn(main, api.requestIfNoneMatch("https://api.test/api/secret-rules", "\"v1\""));
    main.runUntilIdle();
    ASSERT_TRUE(handle.done());
    EXPECT_TRUE(handle.get().notModified);
    // The last request is the retried GET, because the renewal POST happens before it.
    const auto retry = *http.lastRequest();
    EXPECT_EQ(header(retry, "Authorization"), "Bearer tok-2");
    EXPECT_EQ(header(retry, "If-None-Match"), "\"v1\"");
    EXPECT_EQ(unauthorizedCalls, 0);
}

// A transport error on the first send is rethrown as TransportError, not mapped to APIError, and
// does not sign the user out.
TEST_F(ApiClientTest, TransportErrorOfTheFirstSendReachesTheCallerUnchanged) {
    storeToken("tok-1");
    http.route("GET", "/api/allowlist", FakeReply::error(TransportErrorKind::connectionRefused, "refused"));
    auto handle = start("allowlist");
    main.runUntilIdle();
    try {
        handle.get();
        FAIL() << "expected a transport error";
    } catch (const TransportError& e) {
        EXPECT_EQ(e.kind(), TransportErrorKind::connectionRefused);
    }
    EXPECT_EQ(unauthorizedCalls, 0);
}

TEST_F(ApiClientTest, ExpiredSessionIsRenewedAndTheRequestRetriedWithTheNewToken) {
    storeToken("tok-1");
    http.routeOnce("GET", "/api/allowlist", FakeReply::status(401));
    http.route("GET", "/api/allowlist", FakeReply::status(200, "[1]"));
    // The reply carries a refreshToken as well, but only the new access token is checked, in the
    // keychain below.
    http.route("POST", REFRESH_PATH, FakeReply::status(200, R"({"accessToken":"tok-2","refreshToken":"r-2"})"));

    EXPECT_EQ(get("allowlist"), "[1]");

    const auto renewals = http.requestsTo("POST", REFRESH_PATH);
    ASSERT_EQ(renewals.size(), 1u);
    // Renewal goes to the API host without a bearer header; its JSON body carries the current
    // access token under "token", and it gets a 60 second timeout instead of 30.
    EXPECT_EQ(renewals[0].url, "https://api.test/api/auth/refresh-legacy");
    EXPECT_EQ(header(renewals[0], "Authorization"), std::nullopt);
    EXPECT_EQ(header(renewals[0], "Content-Type"), "application/json");
    EXPECT_EQ(nlohmann::json::parse(renewals[0].body), (nlohmann::json{{"token", "tok-1"}}));
    EXPECT_EQ(renewals[0].timeout, std::chrono::seconds(60));

    const auto gets = http.requestsTo("GET", "/api/allowlist");
    ASSERT_EQ(gets.size(), 2u);
    EXPECT_EQ(header(gets[1], "Authorization"), "Bearer tok-2");
    // The renewed access token replaces the old one in the keychain, so later requests use it.
    EXPECT_EQ(storedToken(), "tok-2");
    EXPECT_EQ(console.lines(), (std::vector<std::string>{"🚨 401 Unauthorized. Attempting refresh...",
                                                         "🔄 [Session] Tokens rotated successfully.",
                                                         "🔁 Retrying original request..."}));
    // A successful renewal clears the "Token Rotation" telemetry phase, and isRefreshing is false
    // once it settles.
    EXPECT_TRUE(telemetry.wasCleared("Token Rotation"));
    EXPECT_FALSE(api.isRefreshing());
    EXPECT_EQ(unauthorizedCalls, 0);
}

TEST_F(ApiClientTest, FailedRenewalLogsTheUserOutAndReportsTheTimedError) {
    // Each row is a reply to the renewal and the description the report must contain. Only status
    // 200 counts, so 201 fails too. A missing or non-string accessToken, or a body that is not
    // JSON, gives "Malformed JSON response". A transport error passes its own message through.
    const std::pair<FakeReply, std::string> table[] = {
        {FakeReply::status(403, "{}"), "Refresh failed: Server returned 403"},
        {FakeReply::status(200, R"({"refreshToken":"r"})"), "Malformed JSON response"},
        {FakeReply::status(200, R"({"accessToken":42})"), "Malformed JSON response"},
        {FakeReply::status(200, "not json"), "Malformed JSON response"},
        {FakeReply::status(201, R"({"accessToken":"tok-2"})"), "Refresh failed: Server returned 201"},
        {FakeReply::error(TransportErrorKind::timeout, "timed out"), "timed out"},
    };
    int expectedCalls = 0;
    for (const auto& [reply, description] : table) {
        // Reset per row, so each iteration starts from tok-1 with empty telemetry and console.
        storeToken("tok-1");
        telemetry.clear();
        console.clear();
        http.routeOnce("GET", "/api/allowlist", FakeReply::status(401));
        http.routeOnce("POST", REFRESH_PATH, reply);
        auto handle = start("allowlist");
        main.runUntilIdle();
        expectUnauthorized(handle);
        // Every failed renewal signs the user out once, so the count grows by one per row.
        EXPECT_EQ(unauthorizedCalls, ++expectedCalls) << description;
        EXPECT_EQ(console.lines(), (std::vector<std::string>{"🚨 401 Unauthorized. Attempting refresh...",
                                                             "❌ Refresh failed. User must log in again."}))
            << description;
        // The elapsed time reads 0.000s because nothing in the run advances the virtual clock.
        EXPECT_EQ(telemetry.reports(), (std::vector<R>{{"Failed after 0.000s. Error: " + description, "Token Rotation"}}));
        // A failed renewal leaves the stored token untouched.
        EXPECT_EQ(storedToken(), "tok-1");
    }
    EXPECT_EQ(http.requestsTo("GET", "/api/allowlist").size(), std::size(table));  // never retried
}

// After renewal, the retry's reply is returned as its body even for 500, unlike a first send,
// which would throw badResponse.
TEST_F(ApiClientTest, RetryIsReturnedWhateverItsStatusButItsTransportErrorLogsTheUserOut) {
    storeToken("tok-1");
    http.route("POST", REFRESH_PATH, FakeReply::status(200, R"({"accessToken":"tok-2"})"));
    http.routeOnce("GET", "/api/allowlist", FakeReply::status(401));
    http.routeOnce("GET", "/api/allowlist", FakeReply::status(500, "server broke"));
    EXPECT_EQ(get("allowlist"), "server broke");
    EXPECT_EQ(unauthorizedCalls, 0);

    http.routeOnce("GET", "/api/allowlist", FakeReply::status(401));
    // A transport error on the retry is turned into unauthorized with sign-out, not rethrown as on
    // a first send.
    http.routeOnce("GET", "/api/allowlist", FakeReply::error(TransportErrorKind::other, "reset"));
    console.clear();
    auto handle = start("allowlist");
    main.runUntilIdle();
    expectUnauthorized(handle);
    EXPECT_EQ(unauthorizedCalls, 1);
    EXPECT_EQ(console.lines().back(), "❌ Refresh failed. User must log in again.");
}

TEST_F(ApiClientTest, ConcurrentExpiriesShareOneRenewalAndALaterExpiryStartsANewOne) {
    storeToken("tok-1");
    http.route("GET", "/api/secret-rules", FakeReply::status(200, "rules"));
    // Three one-shot 401s in front of a standing 200: every first send expires and every retry
    // succeeds.
    for (int i = 0; i < 3; ++i) http.routeOnce("GET", "/api/secret-rules", FakeReply::status(401));
    // held() keeps the renewal reply pending until releaseNext, so all three requests reach the
    // 401 while one renewal is in flight.
    http.routeOnce("POST", REFRESH_PATH, FakeReply::status(200, R"({"accessToken":"tok-2"})").held());

    std::vector<TaskHandle<std::string>> handles;
    for (int i = 0; i < 3; ++i) handles.push_back(start("secret-rules"));
    main.runUntilIdle();
    EXPECT_TRUE(api.isRefreshing());
    EXPECT_EQ(http.requestsTo("POST", REFRESH_PATH).size(), 1u);
    // While the renewal is held, all three callers wait instead of starting renewals of their own.
    for (const auto& h : handles) EXPECT_FALSE(h.done());

    ASSERT_TRUE(http.releaseNext());
    main.runUntilIdle();
    for (const auto& h : handles) EXPECT_EQ(h.get(), "rules");
    EXPECT_EQ(http.requestsTo("POST", REFRESH_PATH).size(), 1u);
    const auto gets = http.requestsTo("GET", "/api/secret-rules");
    // Six GETs: three that got 401, then three retries after the single renewal, so indices 3 to 5
    // carry tok-2.
    ASSERT_EQ(gets.size(), 6u);
    for (std::size_t i = 3; i < 6; ++i) EXPECT_EQ(header(gets[i], "Authorization"), "Bearer tok-2");
    EXPECT_FALSE(api.isRefreshing());

    // A later expiry after the shared renewal has settled starts a second renewal, making the
    // count 2.
    http.routeOnce("GET", "/api/secret-rules", FakeReply::status(401));
    http.routeOnce("POST", REFRESH_PATH, FakeReply::status(200, R"({"accessToken":"tok-3"})"));
    EXPECT_EQ(get("secret-rules"), "rules");
    EXPECT_EQ(http.requestsTo("POST", REFRESH_PATH).size(), 2u);
    EXPECT_EQ(storedToken(), "tok-3");
}

// With no token stored, refreshToken fails with DomainError("Auth", 401) before any request is
// sent.
TEST_F(ApiClientTest, RenewalWithoutAnyTokenFailsWithTheAuthError) {
    auto handle = spawn(main, api.refreshToken());
    main.runUntilIdle();
    ASSERT_TRUE(handle.done());
    try {
        handle.get();
        FAIL() << "renewal without a token should fail";
    } catch (const DomainError& e) {
        EXPECT_EQ(e.domain(), "Auth");
        EXPECT_EQ(e.code(), 401);
        EXPECT_STREQ(e.what(), "No refresh token available");
    }
    EXPECT_EQ(http.requestCount(), 0u);
}

TEST_F(ApiClientTest, TelemetryGoesToItsEndpointAsAnAuthenticatedPost) {
    storeToken("tok-1");
    http.route("POST", "/api/telemetry/error", FakeReply::status(200, "ignored"));
    // get() below only rethrows a failure; the response body "ignored" is not checked.
    auto handle = spawn(main, api.uploadTelemetry(R"({"phase":"X"})"));
    main.runUntilIdle();
    handle.get();
    const auto sent = http.requestsTo("POST", "/api/telemetry/error");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, R"({"phase":"X"})");
    EXPECT_EQ(header(sent[0], "Authorization"), "Bearer tok-1");
}

// apiBase appends "/api/" to the domain and endpoint appends the path. A missing or non-string key
// falls back to the local server address, separately for each key.
TEST(ApiHosts, ComeFromTheBundleKeysOrTheLocalServerDefault) {
    VirtualExecutor main;
    sim::SimPlatform platform{main};
    platform.bundle.setInfo("ApiDomainUrl", std::string("https://acme.example"));
    platform.bundle.setInfo("DashboardUrl", std::string("https://dash.acme.example"));
    auto hosts = ApiHosts::fromBundle(platform.bundle);
    EXPECT_EQ(hosts.apiBase(), "https://acme.example/api/");
    EXPECT_EQ(hosts.endpoint("allowlist"), "https://acme.example/api/allowlist");
    EXPECT_EQ(hosts.dashboardHost, "https://dash.acme.example");

    platform.bundle.removeInfo("ApiDomainUrl");
    platform.bundle.setInfo("DashboardUrl", std::int64_t{7});  // not a string
    hosts = ApiHosts::fromBundle(platform.bundle);
    EXPECT_EQ(hosts.apiBase(), "http://127.0.0.1:8787/api/");
    EXPECT_EQ(hosts.dashboardHost, "http://127.0.0.1:8787");
}

}  // namespace
}  // namespace fl
