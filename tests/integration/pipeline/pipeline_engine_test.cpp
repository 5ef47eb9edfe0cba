// The held-back submission on the virtual desktop, decided by the real detection engine.

#include "pipeline_world.h"

#include "runtime/hash.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>

namespace fl::pipeline_test {
namespace {

using namespace std::chrono_literals;

constexpr const char* SECRET_TEXT = "here is the key sk_live_51H8xYzAbCdEfGhIjKlMnOpQrStUv";
constexpr const char* SECRET = "sk_live_51H8xYzAbCdEfGhIjKlMnOpQrStUv";

class PipelineEngineTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        launcherLoop_ = new RunLoopExecutor();
        launcher_ = new posix::PosixProcessLauncher(*launcherLoop_);
        std::string error;
        const auto exe = bundledEngine();
        engine_ = EngineProcess::launch(*launcher_, exe, exe.parent_path().parent_path(), error).release();
        if (!engine_) launchError_ = new std::string(error);
    }
    static void TearDownTestSuite() {
        delete engine_;
        delete launcher_;
        delete launcherLoop_;
        delete launchError_;
        engine_ = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(engine_) << *launchError_;
        world_ = std::make_unique<PipelineWorld>(main_, console_, engine_->port(), engine_->token());
        // The detector compiles its patterns after the handshake; wait until it answers.
        Task<bool> probe = [](EntityScanner& s) -> Task<bool> {
            for (int i = 0; i < 100; ++i) {
                Task<bool> health = s.checkHealth();
                if (co_await std::move(health)) co_return true;
                (void)co_await sleep(100ms);
            }
            co_return false;
        }(world_->scanner);
        auto healthy = spawn(main_, std::move(probe));
        ASSERT_TRUE(world_->runUntil([&] { return healthy.done(); }, 15s));
        ASSERT_TRUE(healthy.get());
        console_.clear();
    }
    void TearDown() override { world_.reset(); }

    // Types `text` into the chat field and presses Return through the tap; true when the tap
    // held the Return back.
    bool typeAndPressReturn(const std::string& text, ModifierFlags flags = 0) {
        world_->platform.desktop.setValue(world_->chat.field, "");
        world_->platform.desktop.typeText(text);
        return !world_->platform.desktop.pressKey(key_code::RETURN, flags);
    }
    std::vector<sim::ReceivedEvent> returnsReceived() const {
        std::vector<sim::ReceivedEvent> out;
        for (const auto& r : world_->platform.desktop.receivedKeyDowns(world_->chat.pid)) {
            if (r.event.keyCode == key_code::RETURN) out.push_back(r);
        }
        return out;
    }
    std::size_t scansSent() const { return console_.linesStartingWith("⚡️ [Scanner] HTTP Req took ").size(); }

    static RunLoopExecutor* launcherLoop_;
    static posix::PosixProcessLauncher* launcher_;
    static EngineProcess* engine_;
    static std::string* launchError_;

    RunLoopExecutor main_;
    CapturingConsole console_;
    std::unique_ptr<PipelineWorld> world_;
};

RunLoopExecutor* PipelineEngineTest::launcherLoop_ = nullptr;
posix::PosixProcessLauncher* PipelineEngineTest::launcher_ = nullptr;
EngineProcess* PipelineEngineTest::engine_ = nullptr;
std::string* PipelineEngineTest::launchError_ = nullptr;

TEST_F(PipelineEngineTest, ASecretInSlackIsHeldBackAndRedactNowRewritesVerifiesAndRecords) {
    ASSERT_TRUE(typeAndPressReturn(SECRET_TEXT));
    ASSERT_TRUE(world_->runUntil([&] { return !world_->prompts.shown.empty(); }));
    const ViolationContext& context = world_->prompts.shown[0].context;
    ASSERT_TRUE(context.violatedPolicy);
    EXPECT_EQ(context.violatedPolicy->rule.id, "slack-secrets");
    EXPECT_EQ(context.violatedPolicy->rule.action, PolicyAction::blockRemediate);
    ASSERT_EQ(context.entities.size(), 1u);
    EXPECT_EQ(context.entities[0].label, "API_KEY");
    EXPECT_EQ(context.entities[0].text, SECRET);
    EXPECT_TRUE(returnsReceived().empty());
    EXPECT_TRUE(world_->platform.desktop.sentMessages(world_->chat.pid).empty());

    world_->answer(UserAction::redact());
    ASSERT_TRUE(world_->runUntil([&] { return !world_->incidents.received.empty(); }));
    const std::string redacted = "here is the key  [REDACTED_API_KEY]";
    EXPECT_EQ(world_->platform.desktop.value(world_->chat.field), redacted);
    EXPECT_TRUE(console_.contains("✅ [Brain] Auto-Redaction confirmed via AX verification."));
    const Incident& incident = world_->incidents.received[0];
    EXPECT_EQ(incident.actionTaken, IncidentAction::redact);
    EXPECT_EQ(incident.ruleId, std::optional<std::string>("slack-secrets"));
    EXPECT_EQ(incident.appName, "slack");
    EXPECT_EQ(incident.snippetHash, sha256Hex(SECRET_TEXT));
    EXPECT_EQ(nlohmann::json::parse(incident.metadata), (nlohmann::json{{"entity_types", "API_KEY"}}));

    // Sending the redacted text goes through without asking the engine again.
    const std::size_t scans = scansSent();
    ASSERT_TRUE(!world_->platform.desktop.pressKey(key_code::RETURN));
    ASSERT_TRUE(world_->runUntil([&] { return !world_->platform.desktop.sentMessages(world_->chat.pid).empty(); }));
    EXPECT_EQ(world_->platform.desktop.sentMessages(world_->chat.pid), std::vector<std::string>{redacted});
    EXPECT_EQ(scansSent(), scans);
    EXPECT_TRUE(console_.contains("✅ [Brain] Content redacted already. Re-injecting."));
}

TEST_F(PipelineEngineTest, ACleanTextIsReInjectedWithTheUsersFlagsAfterThePause) {
    ASSERT_TRUE(typeAndPressReturn("hello team, lunch at noon?", modifier_flag::SHIFT));
    const TimePoint pressed = main_.now();
    ASSERT_TRUE(world_->runUntil([&] { return !returnsReceived().empty(); }));
    EXPECT_GE(main_.now() - pressed, 100ms);
    const auto returns = returnsReceived();
    ASSERT_EQ(returns.size(), 1u);
    EXPECT_EQ(returns[0].event.flags, modifier_flag::SHIFT);
    EXPECT_EQ(returns[0].event.userData, 0);
    EXPECT_EQ(scansSent(), 1u);
    EXPECT_TRUE(world_->prompts.shown.empty());
    // Nothing else arrives once the brain is done with the event.
    ASSERT_TRUE(world_->runUntil([&] { return world_->telemetry.wasCleared("Brain_Process_Event"); }));
    main_.runReady();
    EXPECT_EQ(returnsReceived().size(), 1u);
}

TEST_F(PipelineEngineTest, ProceedAnywayAllowListsTheFindingAndTheNextSendPassesWithoutAPrompt) {
    ASSERT_TRUE(typeAndPressReturn(SECRET_TEXT));
    ASSERT_TRUE(world_->runUntil([&] { return !world_->prompts.shown.empty(); }));
    world_->answer(UserAction::ignore());
    ASSERT_TRUE(world_->runUntil([&] { return !world_->incidents.received.empty(); }));
    EXPECT_EQ(world_->platform.desktop.sentMessages(world_->chat.pid), std::vector<std::string>{SECRET_TEXT});
    EXPECT_EQ(world_->incidents.received[0].actionTaken, IncidentAction::ignore);
    ASSERT_TRUE(world_->runUntil([&] { return world_->allowList.isAllowed(sha256Hex(SECRET)); }));
    ASSERT_TRUE(world_->runUntil([&] { return !world_->backend.calls.empty(); }));
    EXPECT_EQ(nlohmann::json::parse(*world_->backend.calls[0].body).at("value"), sha256Hex(SECRET));

    ASSERT_TRUE(typeAndPressReturn(SECRET_TEXT));
    ASSERT_TRUE(world_->runUntil([&] { return world_->platform.desktop.sentMessages(world_->chat.pid).size() == 2; }));
    EXPECT_EQ(world_->prompts.shown.size(), 1u);
    EXPECT_EQ(console_.count("🛡️ [Brain] Ignored allowed entity: " + sha256Hex(SECRET).substr(0, 8)), 1u);
}

// A stand-in engine that completes the handshake and then never answers a request.
TEST(PipelineHungEngineTest, AHungEngineLetsTheReturnThroughExactlyOnce) {
    const std::filesystem::path script = FL_HUNG_ENGINE;
    RunLoopExecutor launcherLoop;
    posix::PosixProcessLauncher launcher(launcherLoop);
    std::string error;
    auto engine = EngineProcess::launch(launcher, script, std::filesystem::temp_directory_path(), error);
    ASSERT_TRUE(engine) << error;

    RunLoopExecutor main;
    CapturingConsole console;
    console.setEcho(std::getenv("FL_PIPELINE_ECHO") != nullptr);
    PipelineWorld world(main, console, engine->port(), engine->token());
    world.platform.desktop.typeText("hello team");
    ASSERT_FALSE(world.platform.desktop.pressKey(key_code::RETURN));
    const TimePoint pressed = main.now();
    const auto returns = [&] {
        std::size_t n = 0;
        for (const auto& r : world.platform.desktop.receivedKeyDowns(world.chat.pid)) {
            n += r.event.keyCode == key_code::RETURN ? 1 : 0;
        }
        return n;
    };
    ASSERT_TRUE(world.runUntil([&] { return returns() > 0; }, 15s));
    // Whichever gives up first, the engine request (2.0 s) or the deadline (2.5 s), the user's
    // Return goes through once: never before the request's time-out, and by one of the two.
    EXPECT_GE(main.now() - pressed, 2s);
    EXPECT_TRUE(console.contains("\u26A0\uFE0F [Scanner] Scan failed: REQ_TIMEOUT Input Length: 10") ||
                console.contains("\u23F1\uFE0F [Brain] Processing Timed Out! Failing Open."))
        << "the Return went through by another way";
    // Once the brain is done with the event (its phase cleared or reported), nothing is left that
    // could send it again.
    const std::string phase = "Brain_Process_Event";
    const auto processed = [&] {
        if (world.telemetry.wasCleared(phase)) return true;
        for (const auto& r : world.telemetry.reports())
            if (r.phase == phase) return true;
        return false;
    };
    ASSERT_TRUE(world.runUntil(processed, 15s));
    main.runReady();
    EXPECT_EQ(returns(), 1u);
    EXPECT_EQ(world.platform.desktop.sentMessages(world.chat.pid), std::vector<std::string>{"hello team"});
    EXPECT_TRUE(world.prompts.shown.empty());
}

}  // namespace
}  // namespace fl::pipeline_test
