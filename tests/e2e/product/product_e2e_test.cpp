// The whole product as the composition root wires it, against the real ferrowline-server: the
// signed-in agent starts the real detection engine through its supervisor, verifies its
// configuration (built-in policy, monitored apps from the server), links the pipeline to the
// input tap, and a secret typed into a monitored chat app is held back, prompted for, redacted and
// uploaded as an incident the server stores; heartbeats reach the server; a clean message goes
// through; an interrupted stop restarts protection after the cool-down; a manual stop ends the
// engine and lets every key through.

#include "app/ferrowline_app.h"
#include "backend/keychain_helper.h"
#include "accessibility/target_model.h"
#include "posix/posix_process_launcher.h"
#include "runtime/hash.h"
#include "runtime/run_loop.h"
#include "sim/fixtures.h"
#include "sim/sim_platform.h"
#include "server_process.h"
#include "slack_chat.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace fl {
namespace {

using namespace std::chrono_literals;

constexpr const char* SECRET_TEXT = "here is the key sk_live_51H8xYzAbCdEfGhIjKlMnOpQrStUv";
constexpr const char* SECRET = "sk_live_51H8xYzAbCdEfGhIjKlMnOpQrStUv";

using test_support::ScriptedPrompts;

class RecordingSecretShares : public SecretSharePresenter {
public:
    void showSecretShare(std::optional<std::string>, bool) override {}
};

std::size_t storedIncidents(const std::filesystem::path& database, std::string* snippetHash) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return 0;
    }
    std::size_t rows = 0;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT snippetHash FROM incident", -1, &statement, nullptr) == SQLITE_OK) {
        while (sqlite3_step(statement) == SQLITE_ROW) {
            ++rows;
            if (snippetHash) *snippetHash = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        }
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return rows;
}

class ProductTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The backend: one user, Slack's chat field and send button as the monitored targets.
        const auto serverDir = serverTemp_.path() / "server";
        test::addUser(serverDir, "alice", "correct horse");
        const auto config = serverTemp_.path() / "config.json";
        std::ofstream(config) << "{\"monitoredApps\": " << encodeTargets({test_support::slackTargets()}) << "}";
        const auto imported =
            test::runServerCommand({"--data-dir", serverDir.string(), "config", "import", config.string()});
        ASSERT_EQ(imported.exitCode, 0) << imported.err;
        server_.emplace(serverDir);
        const std::string token = test::signIn(*server_, "alice", "correct horse");
        platform_.bundle.setInfo("ApiDomainUrl", SettingValue(server_->baseUrl()));
        platform_.bundle.setInfo("DashboardUrl", SettingValue(server_->baseUrl()));
        // A stored session: the agent signs in from it when it is built.
        platform_.keychain.putItem(
            {"FerrowToken", "com.mornvale.Ferrowline", KeychainHelper::resolveAccessGroup(platform_.bundle), false},
            token);

        sim::ChatAppOptions chatOptions;
        chatOptions.name = "Slack";
        chatOptions.bundleIdentifier = "com.example.slack";
        chat_ = sim::addChatApp(platform_.desktop, chatOptions);

        // The bundle's engine is the one this build made.
        const auto binaries = platform_.paths.root() / "Ferrowline" / "Resources" / "Binaries";
        std::filesystem::create_directories(binaries);
        std::filesystem::create_symlink(FL_BUNDLED_ENGINE, binaries / "dlp_engine");
        platform_.bundle.setHasResources(true);
        std::filesystem::create_directories(FL_ENGINE_CACHE_DIR);
        std::filesystem::permissions(FL_ENGINE_CACHE_DIR, std::filesystem::perms::owner_all);
        platform_.processInfo.setEnvironment({{"PATH", "/usr/bin:/bin"},
                                              {"HOME", platform_.paths.homeDirectory().string()},
                                              {"FERROW_ENGINE_CACHE_DIR", FL_ENGINE_CACHE_DIR},
                                              {"FERROWLINE_MODELS_DIR", (platform_.paths.homeDirectory() / "no-models").string()}});

        // An installed model (one without a files list): the start needs no model store.
        std::filesystem::create_directories(platform_.paths.appDataDirectory() / "Models");
        std::ofstream(platform_.paths.appDataDirectory() / "Models" / "model_info.json")
            << R"({"version": "1.0", "channel": "stable"})";

        ProductOptions options;
        options.engineLauncher = &launcher_;
        options.prompts = &prompts_;
        options.secretShares = &secretShares_;
        options.console = &console_;
        options.exitProcess = [this](int status) { exits_.push_back(status); };
        app_ = FerrowlineApp::create(main_, platform_.ports(), std::move(options));
    }

    nlohmann::json serverList(const std::string& what) {
        auto r = test::runServerCommand(
            {"--data-dir", (serverTemp_.path() / "server").string(), what, "list", "--json"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return nlohmann::json::parse(r.out);
    }

    // Winds the agent down and lets the work it cancelled finish (a continuation queued on the
    // main loop must not run after the product is gone), then releases the product.
    void TearDown() override {
        if (app_->agentService().state().value() != AgentState::stopped) app_->agentService().stop(StopKind::normal);
        EXPECT_TRUE(runUntil([&] { return app_->isIdle(); }, 15s)) << "the product never went idle after its stop";
        main_.runReady();
        app_.reset();
        server_.reset();
    }

    bool runUntil(const std::function<bool()>& done, Duration limit = 10s) { return main_.runUntil(done, limit); }

    // Types `text` into the chat field and presses Return; true when the Return was held back.
    bool typeAndPressReturn(const std::string& text) {
        platform_.desktop.setValue(chat_.field, "");
        platform_.desktop.typeText(text);
        return !platform_.desktop.pressKey(key_code::RETURN);
    }
    std::size_t returnsReceived() const {
        std::size_t n = 0;
        for (const auto& r : platform_.desktop.receivedKeyDowns(chat_.pid)) n += r.event.keyCode == key_code::RETURN;
        return n;
    }
    bool startAndBringSlackForward() {
        app_->agentService().start();
        if (!runUntil([&] { return console_.contains("\U0001F680 [Agent] Fully Operational with verified security policies."); },
                      30s)) {
            for (const auto& line : console_.lines()) std::cerr << "  " << line << "\n";
            return false;
        }
        // The user comes back to the chat app once protection is up.
        platform_.desktop.activate(platform_.desktop.addApp(sim::AppSpec{"Notes"}));
        platform_.desktop.activate(chat_.pid);
        if (runUntil([&] { return console_.contains("\U0001F440 [Agent] User switched to Monitored App: slack. Waking up AX..."); })) {
            return true;
        }
        for (const auto& line : console_.lines()) std::cerr << "  " << line << "\n";
        return false;
    }

    test::TempDir serverTemp_;
    std::optional<test::ServerProcess> server_;
    RunLoopExecutor main_;
    sim::SimPlatform platform_{main_};
    posix::PosixProcessLauncher launcher_{main_};
    sim::ChatApp chat_;
    ScriptedPrompts prompts_;
    RecordingSecretShares secretShares_;
    CapturingConsole console_;
    std::vector<int> exits_;
    std::unique_ptr<FerrowlineApp> app_;
};

TEST_F(ProductTest, TheAgentProtectsASlackFieldWithTheEngineItStarted) {
    ASSERT_TRUE(startAndBringSlackForward()) << "agent did not come up";
    EXPECT_EQ(app_->agentService().state().value(), AgentState::running);
    EXPECT_EQ(console_.count("[Agent] Launching detection engine..."), 1u);

    // The configuration came from the server; the first heartbeat reached it.
    EXPECT_TRUE(console_.contains("\u2705 [TargetService]: Successfully updated rules for 1 apps."));
    ASSERT_TRUE(runUntil(
        [&] { return !console_.linesStartingWith("\u2705 Status Sync: Heartbeat sent successfully at ").empty(); }));
    const auto devices = serverList("devices");
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].at("hostname"), "Linux");

    // A secret: held back, prompted for under the server's Slack line, redacted, uploaded.
    ASSERT_TRUE(runUntil([&] { return !console_.linesStartingWith("\u2705 [Policies] Synced ").empty(); }));
    ASSERT_TRUE(typeAndPressReturn(SECRET_TEXT));
    ASSERT_TRUE(runUntil([&] { return !prompts_.shown.empty(); }));
    ASSERT_TRUE(prompts_.shown[0].context.violatedPolicy);
    EXPECT_EQ(prompts_.shown[0].context.violatedPolicy->policyId, "organisation");
    EXPECT_EQ(prompts_.shown[0].context.violatedPolicy->rule.id, "slack.API_KEY");
    EXPECT_EQ(prompts_.shown[0].context.violatedPolicy->rule.action, PolicyAction::blockRemediate);
    ASSERT_EQ(prompts_.shown[0].context.entities.size(), 1u);
    EXPECT_EQ(prompts_.shown[0].context.entities[0].text, SECRET);
    EXPECT_EQ(returnsReceived(), 0u);
    prompts_.answer(UserAction::redact());
    ASSERT_TRUE(runUntil([&] { return platform_.desktop.value(chat_.field) == "here is the key  [REDACTED_API_KEY]"; }));
    ASSERT_TRUE(runUntil([&] { return !console_.linesStartingWith("\u2705 Immediate sync successful for ").empty(); }));
    const auto incidents = serverList("incidents");
    ASSERT_EQ(incidents.size(), 1u);
    EXPECT_EQ(incidents[0].at("snippetHash"), sha256Hex(SECRET_TEXT));
    EXPECT_EQ(incidents[0].at("actionTaken"), "Redacted submission");
    // Written ahead of the upload, deleted once the server took it.
    const auto database = platform_.paths.appDataDirectory() / "ferrowline.sqlite";
    ASSERT_TRUE(runUntil([&] { return storedIncidents(database, nullptr) == 0; }));

    // A clean message goes through after the pause.
    ASSERT_TRUE(typeAndPressReturn("lunch at noon?"));
    ASSERT_TRUE(runUntil([&] { return returnsReceived() == 1; }));
    EXPECT_EQ(prompts_.shown.size(), 1u);

    // A manual stop ends the engine and the tap lets keys through untouched.
    app_->agentService().stop(StopKind::normal);
    ASSERT_TRUE(runUntil([&] { return app_->agentService().state().value() == AgentState::stopped; }));
    ASSERT_TRUE(runUntil([&] { return !console_.linesStartingWith("\u26A0\uFE0F [Agent] Detection engine exited with code: ").empty(); }));
    EXPECT_EQ(console_.linesStartingWith("\u26A0\uFE0F [Agent] Detection engine exited with code: "),
              std::vector<std::string>{"\u26A0\uFE0F [Agent] Detection engine exited with code: 0"});
    platform_.desktop.setValue(chat_.field, "after stop");
    EXPECT_TRUE(platform_.desktop.pressKey(key_code::RETURN));
    EXPECT_TRUE(exits_.empty());
}

TEST_F(ProductTest, AnInterruptedStopRestartsProtectionWithAFreshEngineAfterTheCoolDown) {
    ASSERT_TRUE(startAndBringSlackForward()) << "agent did not come up";
    app_->agentService().stop(StopKind::interrupted, std::string("tap disabled"));
    ASSERT_TRUE(runUntil([&] { return app_->agentService().state().value() == AgentState::stopped; }));
    const TimePoint stopped = main_.now();
    ASSERT_TRUE(runUntil([&] { return console_.count("[Agent] Launching detection engine...") == 2; }, 15s));
    EXPECT_GE(main_.now() - stopped, 5s);
    ASSERT_TRUE(runUntil([&] { return console_.count("\U0001F680 [Agent] Fully Operational with verified security policies.") == 2; },
                         30s));
    EXPECT_EQ(console_.count("\u2705 [TargetService]: Successfully updated rules for 1 apps."), 2u);

    // The restarted run holds a secret back again.
    platform_.desktop.activate(chat_.pid);
    ASSERT_TRUE(typeAndPressReturn(SECRET_TEXT));
    ASSERT_TRUE(runUntil([&] { return !prompts_.shown.empty(); }));
    EXPECT_EQ(prompts_.shown[0].context.entities.at(0).text, SECRET);
    EXPECT_TRUE(exits_.empty());
}

// The engine this process started, found by its parent and name.
std::optional<pid_t> runningEngine() {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // pid (comm) state ppid ...
        const auto open = line.find('(');
        const auto close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        const std::string comm = line.substr(open + 1, close - open - 1);
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        if (comm == "dlp_engine" && parent == ::getpid() && state != 'Z') return std::stoi(name);
    }
    return std::nullopt;
}

TEST_F(ProductTest, AnEngineKilledMidRunDegradesProtectionVisiblyUntilItIsRestarted) {
    ASSERT_TRUE(startAndBringSlackForward()) << "agent did not come up";
    AgentService& agent = app_->agentService();
    const auto engine = runningEngine();
    ASSERT_TRUE(engine);
    ASSERT_EQ(::kill(*engine, SIGKILL), 0);

    ASSERT_TRUE(runUntil([&] { return agent.isProtectionDegraded().value(); }));
    EXPECT_EQ(agent.state().value(), AgentState::running);
    EXPECT_EQ(console_.linesStartingWith("\u26A0\uFE0F [Agent] Detection engine stopped unexpectedly (exit code 9)").size(),
              1u);

    // Meanwhile a secret goes out unscanned: that is what the degraded state warns about.
    platform_.desktop.activate(chat_.pid);
    ASSERT_TRUE(typeAndPressReturn(SECRET_TEXT));
    ASSERT_TRUE(runUntil([&] { return returnsReceived() == 1; }));
    EXPECT_TRUE(prompts_.shown.empty());

    // The engine comes back after the cool-down and its health check; protection is whole again.
    ASSERT_TRUE(runUntil([&] { return console_.contains("\u2705 [Agent] Detection engine is back; protection restored."); },
                         30s));
    EXPECT_FALSE(agent.isProtectionDegraded().value());
    EXPECT_NE(runningEngine(), engine);
    // The outage's count went to telemetry: the one submission that passed unscanned.
    EXPECT_TRUE(runUntil([&] {
        const auto lines = console_.lines();
        return std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
            return line.find("\"1 submissions passed without an engine scan while the detection engine was down") !=
                   std::string::npos;
        });
    }));
    ASSERT_TRUE(typeAndPressReturn(SECRET_TEXT));
    ASSERT_TRUE(runUntil([&] { return !prompts_.shown.empty(); }));
    EXPECT_EQ(prompts_.shown[0].context.entities.at(0).text, SECRET);
    EXPECT_TRUE(exits_.empty());
}

TEST_F(ProductTest, AFirstRunWithTheBackendDownProtectsOnceItAnswers) {
    const int port = server_->port();
    server_->stop();
    app_->agentService().start();
    ASSERT_TRUE(runUntil(
        [&] {
            return console_.contains("\u23F3 [Agent] No monitored applications yet: the backend is out of reach. "
                                     "Running on the built-in policy until it answers.");
        },
        30s));
    EXPECT_EQ(app_->agentService().state().value(), AgentState::running);
    EXPECT_TRUE(console_.contains("\u2139\uFE0F [TargetService] No cache file found (first run). Will rely on network."));

    // The backend comes up where the agent expects it; the next retry brings Slack's targets.
    server_.emplace(serverTemp_.path() / "server", std::vector<std::string>{"--listen", "127.0.0.1:" + std::to_string(port)});
    ASSERT_TRUE(runUntil([&] { return console_.contains("\u2705 [TargetService]: Successfully updated rules for 1 apps."); },
                         45s));
    platform_.desktop.activate(platform_.desktop.addApp(sim::AppSpec{"Notes"}));
    platform_.desktop.activate(chat_.pid);
    ASSERT_TRUE(typeAndPressReturn(SECRET_TEXT));
    ASSERT_TRUE(runUntil([&] { return !prompts_.shown.empty(); }));
    ASSERT_TRUE(prompts_.shown[0].context.violatedPolicy);
    // The built-in policy, or the server's once its next policy check came: Slack's rule either way.
    const auto& violated = *prompts_.shown[0].context.violatedPolicy;
    EXPECT_TRUE(violated.policyId == "001" || violated.policyId == "organisation") << violated.policyId;
    EXPECT_EQ(violated.rule.action, PolicyAction::blockRemediate);
    EXPECT_TRUE(exits_.empty());
}

}  // namespace
}  // namespace fl
