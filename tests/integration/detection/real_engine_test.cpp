// The engine client and supervisor against the real dlp_engine of this build's bundle.

#include "agent/supervision/engine_supervisor.h"
#include "detection/engine_contract.h"
#include "detection/entity_scanner.h"
#include "detection/session_manager.h"
#include "recording_telemetry_reporter.h"
#include "posix/posix_process_launcher.h"
#include "runtime/async.h"
#include "runtime/curl_http_client.h"
#include "fake_http_client.h"
#include "runtime/run_loop.h"
#include "sim/sim_environment.h"
#include "sim/sim_preferences.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <filesystem>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

namespace fl {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;

// Keeps the status of every answer the engine gave.
class RecordingHttpClient : public HttpClient {
public:
    explicit RecordingHttpClient(HttpClient& inner) : inner_(inner) {}
    Task<HttpResponse> send(HttpRequest request) override {
        const std::string key = request.method + " " + FakeHttpClient::pathOf(request.url);
        Task<HttpResponse> sending = inner_.send(std::move(request));
        HttpResponse response = co_await std::move(sending);
        answers.emplace_back(key, response.status);
        co_return response;
    }
    std::vector<std::pair<std::string, int>> answers;

private:
    HttpClient& inner_;
};

class NoTokens : public TokenStore {
public:
    Task<TokenRead> read(std::string) override { co_return TokenRead{}; }
    Task<KeychainStatus> save(std::string, std::string) override { co_return 0; }
    Task<void> deleteItem(std::string) override { co_return; }
};

// A private home for the engine: no model, cache or setting of this machine's user changes what
// it finds (patterns alone: the models folder is empty).
class EngineHome {
public:
    EngineHome() {
        std::string pattern = (std::filesystem::temp_directory_path() / "fl-real-engine-XXXXXX").string();
        root_ = ::mkdtemp(pattern.data());
        std::filesystem::create_directories(root_ / "no-models");
    }
    ~EngineHome() {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    const std::filesystem::path& root() const { return root_; }

    std::map<std::string, std::string> environment() const {
        std::map<std::string, std::string> env;
        if (const char* path = std::getenv("PATH")) env["PATH"] = path;
        env["HOME"] = (root_ / "home").string();
        env["XDG_CACHE_HOME"] = (root_ / "cache").string();
        env["XDG_DATA_HOME"] = (root_ / "data").string();
        env["XDG_CONFIG_HOME"] = (root_ / "config").string();
        env["TMPDIR"] = root_.string();
        env["FERROWLINE_MODELS_DIR"] = (root_ / "no-models").string();
        return env;
    }

private:
    std::filesystem::path root_;
};

class RealEngineTest : public ::testing::Test {
protected:
    RealEngineTest() { processInfo.setEnvironment(home.environment()); }

    ~RealEngineTest() override {
        if (auto engine = supervisor.pythonTask()) {
            supervisor.terminateEngine();
            ex.runUntil([&] { return !engine->isRunning(); }, std::chrono::seconds(5));
        }
    }

    template <typename T>
    T run(Task<T> task, Duration limit = std::chrono::seconds(30)) {
        auto handle = spawn(ex, std::move(task));
        ex.runUntil([&] { return handle.done(); }, limit);
        return handle.get();
    }

    // Launches the engine and waits (briefly, without the supervisor's 5 s first pause) until it
    // answers its health check.
    void startEngine() {
        ASSERT_TRUE(run(supervisor.launchEngine()));
        for (int i = 0; i < 200; ++i) {
            if (run(scanner.checkHealth())) return;
            ex.runUntil([] { return false; }, std::chrono::milliseconds(50));
        }
        FAIL() << "the engine never became healthy";
    }

    EngineHome home;
    RunLoopExecutor ex;
    sim::SimBundleInfo bundle{FL_BUNDLE_ROOT};
    sim::SimProcessInfo processInfo{static_cast<Pid>(::getpid())};
    posix::PosixProcessLauncher launcher{ex};
    CurlHttpClient curl;
    RecordingHttpClient http{curl};
    LocalInternalClient client{http};
    CapturingConsole console;
    RecordingTelemetryReporter telemetry;
    EngineSupervisor supervisor{EngineSupervisorDeps{ex, ex, console, bundle, processInfo, launcher, telemetry, client}};
    EntityScanner scanner{client, ex, telemetry, console};
};

TEST_F(RealEngineTest, theSupervisorLaunchesWaitsForAndEndsTheRealEngine) {
    ASSERT_TRUE(run(supervisor.launchEngine()));
    EXPECT_EQ(console.linesStartingWith("\u2705 [Agent] Engine handshake OK, port ").size(), 1u);
    ASSERT_TRUE(run(supervisor.waitForEngine()));
    EXPECT_TRUE(console.contains("\u2705 [Agent] Detection engine is UP (Attempt 1)"));

    auto engine = supervisor.pythonTask();
    supervisor.terminateEngine();
    ASSERT_TRUE(ex.runUntil([&] { return console.linesStartingWith("\u26A0\uFE0F [Agent] Detection engine exited").size() == 1; },
                            std::chrono::seconds(5)));
    const auto exit = engine->exitStatus();
    ASSERT_TRUE(exit);
    EXPECT_TRUE(engine_contract::isNormalExit(exit->status));
    EXPECT_TRUE(telemetry.reports().empty());
}

TEST_F(RealEngineTest, theEngineGetsAPrivateHomeAndUsesOnlyIt) {
    namespace fs = std::filesystem;
    const char* realHome = std::getenv("HOME");
    const fs::path userCache = fs::path(realHome ? realHome : "/nonexistent") / ".cache" / "Ferrowline" / "engine";
    std::error_code ec;
    const bool hadUserCache = fs::exists(userCache / "patterns.db", ec);
    const auto userCacheTime = hadUserCache ? fs::last_write_time(userCache / "patterns.db", ec) : fs::file_time_type{};
    startEngine();
    // The built bundle ships its compiled patterns, so nothing is compiled or cached; whatever the
    // engine writes goes under the home it was given, never to this machine's user's.
    EXPECT_EQ(fs::exists(userCache / "patterns.db", ec), hadUserCache);
    if (hadUserCache) EXPECT_EQ(fs::last_write_time(userCache / "patterns.db", ec), userCacheTime);
    EXPECT_FALSE(fs::exists(home.root() / "cache" / "Ferrowline" / "engine" / "patterns.db", ec))
        << "the shipped patterns are used as they are";
}

TEST_F(RealEngineTest, anEngineKilledMidRunIsReportedScansFailOpenAndARelaunchBringsDetectionBack) {
    std::vector<int> unexpected;
    supervisor.setOnUnexpectedExit([&](int status) { unexpected.push_back(status); });
    startEngine();
    const std::string text = "key sk_live_4eC39HqLyjWDarjtT1zdp7dc9f2Ab here";
    ASSERT_EQ(run(scanner.scan(text)).size(), 1u);

    const auto killed = supervisor.pythonTask();
    killed->sendSignal(ProcessSignal::kill);
    ASSERT_TRUE(ex.runUntil([&] { return !unexpected.empty(); }, std::chrono::seconds(10)));
    EXPECT_EQ(unexpected, std::vector<int>{SIGKILL});
    EXPECT_EQ(supervisor.pythonTask(), nullptr) << "a dead engine is not the current one any more";
    EXPECT_THAT(telemetry.reports(),
                Contains(RecordingTelemetryReporter::Report{"Detection engine crashed unexpectedly. Exit Code: 9",
                                                            "Python_Engine_Launch_Crash"}));
    // Meanwhile a scan lets the text through: the agent must know protection is degraded.
    EXPECT_TRUE(run(scanner.scan(text)).empty());

    startEngine();
    EXPECT_EQ(run(scanner.scan(text)).size(), 1u);
    // A stop the agent asks for is no news.
    auto engine = supervisor.pythonTask();
    supervisor.terminateEngine();
    const auto exitLines = [&] { return console.linesStartingWith("\u26A0\uFE0F [Agent] Detection engine exited").size(); };
    ASSERT_TRUE(ex.runUntil([&] { return exitLines() == 2; }, std::chrono::seconds(5)));
    // The exit handler queues its check before it prints; once this runs, the check has too.
    bool drained = false;
    ex.post([&] { drained = true; });
    ASSERT_TRUE(ex.runUntil([&] { return drained; }, std::chrono::seconds(5)));
    EXPECT_EQ(unexpected.size(), 1u);
}

TEST_F(RealEngineTest, aScanFindsAnApiKeyAtItsUtf16OffsetsAndACleanTextYieldsNothing) {
    startEngine();
    // 👩‍💻 is five UTF-16 units; with the blank the key starts at 6.
    const std::string secret = "sk_live_4eC39HqLyjWDarjtT1zdp7dc9f2Ab";
    const auto found = run(scanner.scan("\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB " + secret + " \xC3\xA9"));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].label, "API_KEY");
    EXPECT_EQ(found[0].text, secret);
    EXPECT_EQ(found[0].start, 6);
    EXPECT_EQ(found[0].end, 6 + static_cast<std::int64_t>(secret.size()));

    EXPECT_TRUE(run(scanner.scan("Lunch at noon? The usual place, table for four.")).empty());
    EXPECT_TRUE(telemetry.reports().empty());
    const auto cleared = telemetry.clearedPhases();
    EXPECT_EQ(std::count(cleared.begin(), cleared.end(), "Scanner_Sidecar_Request"), 2);
}

TEST_F(RealEngineTest, theSessionPushReachesTheEngine) {
    startEngine();
    NoTokens tokens;
    SessionManager session{client, tokens, console};
    session.setPendingEngineToken("eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJkYW5hIn0.c2Vzc2lvbi1zaWduYXR1cmU");
    run(session.pushSession());
    run(session.clearEngineSession());
    EXPECT_THAT(http.answers, Contains(std::pair<std::string, int>("POST /auth/session", 200)));
    EXPECT_THAT(http.answers, Contains(std::pair<std::string, int>("DELETE /auth/session", 200)));
    EXPECT_TRUE(console.linesStartingWith("\u26A0\uFE0F [Agent] Failed to push").empty());
}

TEST_F(RealEngineTest, aGoneEngineYieldsNothingAtOnce) {
    startEngine();
    auto engine = supervisor.pythonTask();
    supervisor.terminateEngine();
    ASSERT_TRUE(ex.runUntil([&] { return !engine->isRunning(); }, std::chrono::seconds(5)));

    const auto started = MonoClock::now();
    EXPECT_TRUE(run(scanner.scan("sk_live_4eC39HqLyjWDarjtT1zdp7dc9f2Ab")).empty());
    EXPECT_LT(MonoClock::now() - started, engine_contract::DETECT_TIMEOUT);
    ex.runReady();  // the report is queued behind the result
    ASSERT_EQ(telemetry.reports().size(), 1u);
    EXPECT_THAT(telemetry.reports()[0].message, ::testing::EndsWith("s. Error: INTERNAL_FAILURE"));
    EXPECT_TRUE(console.contains("\u26A0\uFE0F [Scanner] Scan failed: INTERNAL_FAILURE"));
}

TEST_F(RealEngineTest, anEngineThatNeverAnswersYieldsNothingAfterTheTimeOut) {
    // A listening socket that never accepts: the request is sent and no answer ever comes.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    client.configure(ntohs(address.sin_port), EngineSupervisor::makeIpcToken());

    const auto started = MonoClock::now();
    EXPECT_TRUE(run(scanner.scan("my password is hunter2")).empty());
    const auto elapsed = MonoClock::now() - started;
    ::close(listener);
    ex.runReady();  // the report is queued behind the result
    // The request's own time-out ended it (REQ_TIMEOUT): no sooner than that, and long before the
    // test's own limit; the upper bound leaves the noise of a loaded machine a wide margin.
    EXPECT_GE(elapsed, engine_contract::DETECT_TIMEOUT);
    EXPECT_LT(elapsed, engine_contract::DETECT_TIMEOUT + std::chrono::seconds(8));
    ASSERT_EQ(telemetry.reports().size(), 1u);
    EXPECT_THAT(telemetry.reports()[0].message, ::testing::MatchesRegex("Failed after [2-9]\\.[0-9]{3}s\\. Error: REQ_TIMEOUT Input Length: 22"));
}

}  // namespace
}  // namespace fl
