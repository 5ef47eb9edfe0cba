// The whole product as the composition root wires it: the agent starts the real detection engine
// through its supervisor, verifies its configuration, links the pipeline to the input tap, and a
// secret typed into a monitored chat app is held back, prompted for, redacted and recorded in the
// local incident store; a clean message goes through; an interrupted stop restarts protection
// after the cool-down; a manual stop ends the engine and lets every key through.

#include "app/ferrowline_app.h"
#include "posix/posix_process_launcher.h"
#include "runtime/hash.h"
#include "runtime/run_loop.h"
#include "sim/fixtures.h"
#include "sim/sim_platform.h"
#include "slack_chat.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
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

// A verified configuration: the policy blocking keys and passwords in Slack, and Slack's chat
// field and send button as the monitored targets.
class SlackConfiguration : public PoliciesServicing, public TargetServicing {
public:
    TargetManager* targets = nullptr;
    int refreshes = 0;

    PolicyEntity createDefaultPolicy() override { return test_support::slackPolicy(); }
    bool hasActiveConfiguration() const override { return active_; }
    void setHasActiveConfiguration(bool active) override { active_ = active; }
    void invalidateScheduler() override {}
    Task<void> loadVerifiedCache() override { co_return; }
    Task<void> refresh() override {
        ++refreshes;
        targets->updateConfigs({test_support::slackTargets()});
        co_return;
    }

private:
    bool active_ = false;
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
        options.ports = platform_.ports();
        options.engineLauncher = &launcher_;
        options.prompts = &prompts_;
        options.secretShares = &secretShares_;
        options.policies = &configuration_;
        options.targets = &configuration_;
        options.console = &console_;
        options.exitProcess = [this](int status) { exits_.push_back(status); };
        app_ = FerrowlineApp::create(main_, std::move(options));
        configuration_.targets = &app_->targetManager();
    }

    // Winds the agent down and lets the work it cancelled finish (a continuation queued on the
    // main loop must not run after the product is gone), then releases the product.
    void TearDown() override {
        if (app_->agentService().state().value() != AgentState::stopped) {
            app_->agentService().stop(StopKind::normal);
            runUntil([&] { return app_->agentService().state().value() == AgentState::stopped; }, 5s);
        }
        main_.runUntil([] { return false; }, 300ms);
        app_.reset();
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

    RunLoopExecutor main_;
    sim::SimPlatform platform_{main_};
    posix::PosixProcessLauncher launcher_{main_};
    sim::ChatApp chat_;
    ScriptedPrompts prompts_;
    RecordingSecretShares secretShares_;
    SlackConfiguration configuration_;
    CapturingConsole console_;
    std::vector<int> exits_;
    std::unique_ptr<FerrowlineApp> app_;
};

TEST_F(ProductTest, TheAgentProtectsASlackFieldWithTheEngineItStarted) {
    ASSERT_TRUE(startAndBringSlackForward()) << "agent did not come up";
    EXPECT_EQ(app_->agentService().state().value(), AgentState::running);
    EXPECT_EQ(console_.count("[Agent] Launching Python Sidecar..."), 1u);

    // A secret: held back, prompted for under the Slack rule, redacted, stored for upload.
    ASSERT_TRUE(typeAndPressReturn(SECRET_TEXT));
    ASSERT_TRUE(runUntil([&] { return !prompts_.shown.empty(); }));
    ASSERT_TRUE(prompts_.shown[0].context.violatedPolicy);
    EXPECT_EQ(prompts_.shown[0].context.violatedPolicy->rule.id, "slack-secrets");
    ASSERT_EQ(prompts_.shown[0].context.entities.size(), 1u);
    EXPECT_EQ(prompts_.shown[0].context.entities[0].text, SECRET);
    EXPECT_EQ(returnsReceived(), 0u);
    prompts_.answer(UserAction::redact());
    ASSERT_TRUE(runUntil([&] { return platform_.desktop.value(chat_.field) == "here is the key  [REDACTED_API_KEY]"; }));
    const auto database = platform_.paths.appDataDirectory() / "ferrowline.sqlite";
    std::string hash;
    ASSERT_TRUE(runUntil([&] { return storedIncidents(database, &hash) == 1; }));
    EXPECT_EQ(hash, sha256Hex(SECRET_TEXT));

    // A clean message goes through after the pause.
    ASSERT_TRUE(typeAndPressReturn("lunch at noon?"));
    ASSERT_TRUE(runUntil([&] { return returnsReceived() == 1; }));
    EXPECT_EQ(prompts_.shown.size(), 1u);

    // A manual stop ends the engine and the tap lets keys through untouched.
    app_->agentService().stop(StopKind::normal);
    ASSERT_TRUE(runUntil([&] { return app_->agentService().state().value() == AgentState::stopped; }));
    ASSERT_TRUE(runUntil([&] { return !console_.linesStartingWith("\u26A0\uFE0F [Agent] Python Engine exited with code: ").empty(); }));
    EXPECT_EQ(console_.linesStartingWith("\u26A0\uFE0F [Agent] Python Engine exited with code: "),
              std::vector<std::string>{"\u26A0\uFE0F [Agent] Python Engine exited with code: 0"});
    platform_.desktop.setValue(chat_.field, "after stop");
    EXPECT_TRUE(platform_.desktop.pressKey(key_code::RETURN));
    EXPECT_TRUE(exits_.empty());
}

TEST_F(ProductTest, AnInterruptedStopRestartsProtectionWithAFreshEngineAfterTheCoolDown) {
    ASSERT_TRUE(startAndBringSlackForward()) << "agent did not come up";
    app_->agentService().stop(StopKind::interrupted, std::string("tap disabled"));
    ASSERT_TRUE(runUntil([&] { return app_->agentService().state().value() == AgentState::stopped; }));
    const TimePoint stopped = main_.now();
    ASSERT_TRUE(runUntil([&] { return console_.count("[Agent] Launching Python Sidecar...") == 2; }, 15s));
    EXPECT_GE(main_.now() - stopped, 5s);
    ASSERT_TRUE(runUntil([&] { return console_.count("\U0001F680 [Agent] Fully Operational with verified security policies.") == 2; },
                         30s));
    EXPECT_EQ(configuration_.refreshes, 2);

    // The restarted run holds a secret back again.
    platform_.desktop.activate(chat_.pid);
    ASSERT_TRUE(typeAndPressReturn(SECRET_TEXT));
    ASSERT_TRUE(runUntil([&] { return !prompts_.shown.empty(); }));
    EXPECT_EQ(prompts_.shown[0].context.entities.at(0).text, SECRET);
    EXPECT_TRUE(exits_.empty());
}

}  // namespace
}  // namespace fl
