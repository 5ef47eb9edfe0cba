// The API client against a real HTTP backend on 127.0.0.1 through the libcurl client. Real I/O, so
// the tests drive a RunLoopExecutor; every wait is bounded.

#include "backend/api_client.h"
#include "backend/api_error.h"
#include "backend/device_inspector.h"
#include "backend/endpoints.h"
#include "backend/keychain_helper.h"
#include "diagnostics/local_logger.h"
#include "recording_telemetry_reporter.h"
#include "runtime/async.h"
#include "runtime/curl_http_client.h"
#include "runtime/run_loop.h"
#include "runtime/serial_queue.h"
#include "sim/sim_platform.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace fl {
namespace {

// Bounds every wait, both the test's runUntil calls and the handlers' waits, so a stuck exchange
// ends the test instead of hanging it.
constexpr auto LIMIT = std::chrono::seconds(10);

// Runs an HTTP server on its own thread on loopback, records every request it sees, and lets the
// test's handler hold an answer until enough requests have arrived or the test opens a gate.
class TestBackend {
public:
    struct Seen {
        std::string method, path, authorization, body;
    };
    using Handler = std::function<void(const Seen&, httplib::Response&)>;

    explicit TestBackend(Executor& loop) : loop_(loop) {
        auto dispatch = [this](const httplib::Request& req, httplib::Response& res) {
            // An absent Authorization header is seen as an empty string, which the renewal check
            // relies on.
            Seen seen{req.method, req.path, req.get_header_value("Authorization"), req.body};
            Handler handler;
            {
                std::lock_guard lock(mutex_);
                seen_.push_back(seen);
                handler = handler_;
            }
            // Wakes handlers waiting for arrivals, since the request just recorded may complete
            // their count.
            changed_.notify_all();
            loop_.post([] {});  // lets the test's runUntil() look again
            if (handler) handler(seen, res);
        };
        // Only GET and POST are routed; every path goes to the same dispatch.
        server_.Get(R"(/.*)", dispatch);
        server_.Post(R"(/.*)", dispatch);
        // Binding first makes the port known to host() before the server thread starts listening.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    // Opens the gate so held handlers can answer, and waits until the listen loop runs so stop()
    // reaches it before the join.
    ~TestBackend() {
        open();
        while (!server_.is_running()) std::this_thread::yield();
        server_.stop();
        thread_.join();
    }

    std::string host() const { return "http://127.0.0.1:" + std::to_string(port_); }
    void setHandler(Handler handler) {
        std::lock_guard lock(mutex_);
        handler_ = std::move(handler);
    }
    std::vector<Seen> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    std::vector<Seen> seen(const std::string& method, const std::string& path) {
        std::vector<Seen> out;
        for (auto& s : seen()) {
            if (s.method == method && s.path == path) out.push_back(s);
        }
        return out;
    }
    // Handlers call this to hold their answer until `count` requests matching `pred` have arrived.
    void waitForArrivals(const std::function<bool(const Seen&)>& pred, std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, LIMIT, [&] {
            return static_cast<std::size_t>(std::count_if(seen_.begin(), seen_.end(), pred)) >= count;
        });
    }
    // Handlers call this to hold their answer until the test opens the gate.
    void waitForGate() {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, LIMIT, [&] { return gateOpen_; });
    }
    // Idempotent; both the test and the destructors call it.
    void open() {
        {
            std::lock_guard lock(mutex_);
            gateOpen_ = true;
        }
        changed_.notify_all();
    }

private:
    Executor& loop_;
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Seen> seen_;
    Handler handler_;
    bool gateOpen_ = false;
};

// Hands out whatever `token` holds, none by default, so only a test that sets it sends a session
// token.
class FixedSessionToken : public SessionTokenSource {
public:
    std::optional<std::string> sessionToken() override { return token; }
    std::optional<std::string> token;
};

// An empty body sets no content, as for the 204 and 401 answers.
void reply(httplib::Response& res, int status, const std::string& body = {}) {
    res.status = status;
    if (!body.empty()) res.set_content(body, "application/json");
}

class ApiClientServerTest : public ::testing::Test {
protected:
    ApiClientServerTest() {
        // The backend's address must be in the bundle before ApiHosts::fromBundle reads it on the
        // next line.
        platform.bundle.setInfo("ApiDomainUrl", backend.host());
        api = std::make_unique<ApiClient>(http, keychain, telemetry, console, loop, ApiHosts::fromBundle(platform.bundle));
        api->setSessionTokenSource(&session);
        // Counts calls to the unauthorized callback: none when a renewal works, one when it fails.
        api->setOnUnauthorized([this] { ++unauthorizedCalls; });
    }
    // Releases any handler held at the gate while the client and loop still exist, even when an
    // assertion stopped the test early.
    ~ApiClientServerTest() override { backend.open(); }

    void storeToken(const std::string& token) {
        // Stored where the helper's access group points, so the client finds it as the bearer
        // token before any session token.
        platform.keychain.putItem({"FerrowToken", "com.mornvale.Ferrowline", keychain.accessGroup(), false}, token);
    }
    TaskHandle<std::string> start(std::string_view path, const std::string& method = "GET",
                                  std::optional<std::string> body = std::nullopt) {
        return spawn(loop, api->request(api->endpoint(path), method, std::move(body)));
    }
    template <typename T>
    void finish(const TaskHandle<T>& handle) {
        // Runs the loop until the request is done or LIMIT passes.
        ASSERT_TRUE(loop.runUntil([&] { return handle.done(); }, LIMIT));
    }

    RunLoopExecutor loop;
    sim::SimPlatform platform{loop};
    TestBackend backend{loop};
    LocalLogger localLog{LocalLogger::directoryIn(platform.paths.applicationSupportDirectory() / "Ferrowline")};
    RecordingTelemetryReporter telemetry;
    CapturingConsole console;
    KeychainHelper keychain{platform.keychain, platform.bundle, platform.processInfo, localLog, telemetry, console, loop,
                            nullptr};
    CurlHttpClient http;
    FixedSessionToken session;
    std::unique_ptr<ApiClient> api;
    int unauthorizedCalls = 0;
};

TEST_F(ApiClientServerTest, TwoSimultaneousExpiriesCauseOneRenewalAndBothAreRetriedWithTheNewToken) {
    storeToken("old-token");
    backend.setHandler([this](const TestBackend::Seen& seen, httplib::Response& res) {
        if (seen.path == "/api/auth/refresh-legacy") {
            backend.waitForGate();  // until both callers wait for this one renewal
            reply(res, 200, R"({"accessToken":"new-token","refreshToken":"r"})");
        } else if (seen.authorization == "Bearer old-token") {
            // Both requests meet the expiry together: answer neither before both arrived.
            backend.waitForArrivals([](const auto& s) { return s.authorization == "Bearer old-token"; }, 2);
            reply(res, 401);
        } else {
            reply(res, 200, "[\"" + seen.path + "\"]");
        }
    });

    // Two endpoints, both starting out with the old token.
    auto first = start(endpoints::SECRET_RULES);
    auto second = start(endpoints::ALLOWLIST);
    // Both callers have met a 401 and exactly one renewal has arrived; since that renewal is held
    // at the gate, both are waiting on it when it is released.
    ASSERT_TRUE(loop.runUntil(
        [&] {
            return console.count("🚨 401 Unauthorized. Attempting refresh...") == 2 &&
                   backend.seen("POST", "/api/auth/refresh-legacy").size() == 1;
        },
        LIMIT));
    backend.open();
    finish(first);
    finish(second);

    EXPECT_EQ(first.get(), R"(["/api/secret-rules"])");
    EXPECT_EQ(second.get(), R"(["/api/allowlist"])");
    const auto renewals = backend.seen("POST", "/api/auth/refresh-legacy");
    ASSERT_EQ(renewals.size(), 1u);
    // The renewal carries no Authorization header; the old token travels in its body instead.
    EXPECT_EQ(renewals[0].authorization, "");
    EXPECT_EQ(nlohmann::json::parse(renewals[0].body), (nlohmann::json{{"token", "old-token"}}));
    for (const auto* path : {"/api/secret-rules", "/api/allowlist"}) {
        const auto gets = backend.seen("GET", path);
        ASSERT_EQ(gets.size(), 2u) << path;
        // Each path was asked twice: first with the old token, then after the one renewal with the
        // new one.
        EXPECT_EQ(gets[0].authorization, "Bearer old-token");
        EXPECT_EQ(gets[1].authorization, "Bearer new-token");
    }
    EXPECT_EQ(console.count("🔁 Retrying original request..."), 2u);
    EXPECT_EQ(unauthorizedCalls, 0);
}

TEST_F(ApiClientServerTest, RenewalWithoutAnAccessTokenIsMalformedAndTheCallerIsUnauthorized) {
    storeToken("old-token");
    backend.setHandler([](const TestBackend::Seen& seen, httplib::Response& res) {
        if (seen.path == "/api/auth/refresh-legacy") {
            // A 200 answer without accessToken, which the client treats as malformed.
            reply(res, 200, R"({"refreshToken":"r"})");
        } else {
            reply(res, 401);
        }
    });
    auto handle = start(endpoints::TARGETING_APPS);
    finish(handle);
    try {
        handle.get();
        FAIL() << "expected APIError.unauthorized";
    } catch (const APIError& e) {
        EXPECT_EQ(e, APIError::unauthorized);
    }
    ASSERT_EQ(telemetry.reports().size(), 1u);
    EXPECT_EQ(telemetry.reports()[0].phase, "Token Rotation");
    // The message starts with the elapsed time, which is not checked; only its end is.
    EXPECT_TRUE(telemetry.reports()[0].message.ends_with("s. Error: Malformed JSON response"))
        << telemetry.reports()[0].message;
    EXPECT_TRUE(console.contains("❌ Refresh failed. User must log in again."));
    EXPECT_EQ(unauthorizedCalls, 1);
    // After the failed renewal the original request is not retried.
    EXPECT_EQ(backend.seen("GET", "/api/targeting/apps").size(), 1u);
}

TEST_F(ApiClientServerTest, ARetriedRequestAnswered500ReturnsThatBody) {
    storeToken("old-token");
    backend.setHandler([](const TestBackend::Seen& seen, httplib::Response& res) {
        if (seen.path == "/api/auth/refresh-legacy") {
            reply(res, 200, R"({"accessToken":"new-token"})");
        } else if (seen.authorization == "Bearer old-token") {
            reply(res, 401);
        } else {
            // The retry gets a 500, and its body is returned instead of an error.
            reply(res, 500, R"({"error":"database down"})");
        }
    });
    auto handle = start(endpoints::ALLOWLIST);
    finish(handle);
    EXPECT_EQ(handle.get(), R"({"error":"database down"})");
}

TEST_F(ApiClientServerTest, NoContentGivesAnEmptyBody) {
    storeToken("token");
    // A 204 with no body gives an empty string.
    backend.setHandler([](const TestBackend::Seen&, httplib::Response& res) { reply(res, 204); });
    auto handle = start(endpoints::HEARTBEATS, "POST", R"({"hostname":"Linux"})");
    finish(handle);
    EXPECT_EQ(handle.get(), "");
    const auto posts = backend.seen("POST", "/api/sync/heartbeats");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].body, R"({"hostname":"Linux"})");
}

TEST_F(ApiClientServerTest, TheSessionTokenIsSentWhenTheKeychainIsEmpty) {
    // No keychain token is stored, so the session token is what the client sends.
    session.token = "session-token";
    backend.setHandler([](const TestBackend::Seen&, httplib::Response& res) { reply(res, 200, "[]"); });
    auto handle = start(endpoints::SECRET_RULES);
    finish(handle);
    EXPECT_EQ(handle.get(), "[]");
    ASSERT_EQ(backend.seen().size(), 1u);
    EXPECT_EQ(backend.seen()[0].authorization, "Bearer session-token");
}

TEST_F(ApiClientServerTest, EveryEndpointLivesUnderTheConfiguredHostFollowedByApi) {
    storeToken("token");
    backend.setHandler([](const TestBackend::Seen&, httplib::Response& res) { reply(res, 200, "{}"); });
    // The method for each endpoint is whatever the test sends; the backend answers both GET and
    // POST.
    const std::pair<std::string_view, const char*> table[] = {
        {endpoints::TARGETING_APPS, "GET"}, {endpoints::SECRET_RULES, "GET"}, {endpoints::ALLOWLIST, "POST"},
        {endpoints::HEARTBEATS, "POST"},    {endpoints::SYNC_LOGS, "POST"},   {endpoints::TELEMETRY_ERROR, "POST"},
        {endpoints::SECRET_SHARES, "POST"},
    };
    for (const auto& [path, method] : table) {
        // The client joins the configured host, "/api/" and the path.
        EXPECT_EQ(api->endpoint(path), backend.host() + "/api/" + std::string(path));
        auto handle = start(path, method, std::string("{}"));
        finish(handle);
        EXPECT_EQ(handle.get(), "{}");
    }
    const auto seen = backend.seen();
    // One request per row, in table order, with no retries.
    ASSERT_EQ(seen.size(), std::size(table));
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].path, "/api/" + std::string(table[i].first));
        EXPECT_EQ(seen[i].method, table[i].second);
    }
}

TEST_F(ApiClientServerTest, TelemetryRecordsReachTheBackendCompactAndOncePerPhase) {
    storeToken("token");
    backend.setHandler([](const TestBackend::Seen&, httplib::Response& res) { reply(res, 200, "{}"); });
    SerialQueue queue("test.telemetry");
    DeviceInspector device(platform.processInfo, platform.bundle, platform.network);
    TelemetryThrottler throttler(queue, loop, *api, device, platform.systemLog, console);

    // Both reports share one phase, so the throttle drops the second.
    throttler.report("Failed after 1.500s. Error: HTTP_ERR_503", "Scanner_Sidecar_Request");
    throttler.report("Failed after 0.200s. Error: HTTP_ERR_503", "Scanner_Sidecar_Request");
    queue.sync([] {});  // both reports have passed the throttle
    auto logged = [&](const std::string& message) {
        for (const auto& entry : platform.systemLog.entries()) {
            if (entry.message == message) return true;
        }
        return false;
    };
    // The upload happens on the loop; the system log's success line marks its end.
    ASSERT_TRUE(loop.runUntil(
        [&] { return logged("[Remote Logger] Successfully uploaded telemetry for phase: Scanner_Sidecar_Request"); },
        LIMIT));
    EXPECT_TRUE(logged("Throttled error for phase Scanner_Sidecar_Request, dropping"));

    const auto posts = backend.seen("POST", "/api/telemetry/error");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].authorization, "Bearer token");
    // The body sent is compact JSON, while the console prints a pretty-printed copy that starts on
    // its own line.
    EXPECT_EQ(posts[0].body.find('\n'), std::string::npos);
    const auto record = nlohmann::json::parse(posts[0].body);
    EXPECT_EQ(record.at("phase"), "Scanner_Sidecar_Request");
    EXPECT_EQ(record.at("error_message"), "Failed after 1.500s. Error: HTTP_ERR_503");
    EXPECT_EQ(record.at("os_version"), platform.processInfo.operatingSystemVersion());
    EXPECT_EQ(record.at("network_type"), "Ethernet");
    // The timestamp ends in "Z", so it is given in UTC.
    EXPECT_TRUE(record.at("timestamp").get<std::string>().ends_with("Z"));
    EXPECT_EQ(console.linesStartingWith("\n🚀 [Telemetry Outgoing Payload]:\n{").size(), 1u);
}

}  // namespace
}  // namespace fl
