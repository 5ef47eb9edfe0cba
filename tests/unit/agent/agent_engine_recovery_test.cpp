// The detection engine stopping on its own while protection runs: the agent shows it, restarts
// the engine on the restart policy's ladder and counts what went out unscanned. Virtual time.

#include "agent_world.h"

#include <gmock/gmock.h>

namespace fl::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

const AgentStatus DEGRADED{std::string(AgentService::ENGINE_DOWN_STATUS), true};

struct RecoveryWorld : AgentWorld {
    std::vector<std::optional<AgentStatus>> hud;
    std::vector<bool> degraded;
    Subscription degradedWatch;

    void begin() {
        make();
        agent->setOnStatusChange([this](std::optional<AgentStatus> s) { hud.push_back(std::move(s)); });
        degradedWatch = agent->isProtectionDegraded().subscribe([this](const bool& d) { degraded.push_back(d); });
        startRunning();
        degraded.clear();
    }
    ~RecoveryWorld() { degradedWatch.reset(); }
};

TEST(AgentEngineRecovery, AnEngineThatDiesWhileRunningIsShownRestartedAfterTheCooldownAndCounted) {
    RecoveryWorld w;
    w.restart.engineCooldowns = {5s};
    w.begin();
    w.runs.last().scans = 7;

    w.engine.crash(9);
    EXPECT_TRUE(w.agent->isProtectionDegraded().value());
    w.ex.runUntilIdle();  // observers hear of it on the main executor
    EXPECT_EQ(w.degraded, std::vector<bool>{true});
    EXPECT_EQ(w.hud, (std::vector<std::optional<AgentStatus>>{DEGRADED}));
    EXPECT_EQ(w.state(), AgentState::running) << "the tap keeps holding submissions back";
    EXPECT_THAT(w.lines(),
                ElementsAre("\u26A0\uFE0F [Agent] Detection engine stopped unexpectedly (exit code 9). Protection is "
                            "degraded until it is back.",
                            "[Agent] Restarting the detection engine in 5.0s..."));
    EXPECT_EQ(w.journal.entries, std::vector<std::string>{"restart.nextEngineRestart"});

    // Three submissions reach the engine's client while it is down.
    w.runs.last().scans = 10;
    w.ex.advance(4999ms);
    EXPECT_FALSE(w.journal.has("engine.launch"));
    w.ex.advance(1ms);
    w.ex.runUntilIdle();
    EXPECT_EQ(w.journal.entries, (std::vector<std::string>{"restart.nextEngineRestart", "engine.terminate",
                                                           "engine.launch", "engine.wait", "engine.reportUnscanned"}));
    EXPECT_FALSE(w.agent->isProtectionDegraded().value());
    EXPECT_EQ(w.degraded, (std::vector<bool>{true, false}));
    EXPECT_EQ(w.hud, (std::vector<std::optional<AgentStatus>>{DEGRADED, std::nullopt}));
    ASSERT_EQ(w.engine.unscannedReports.size(), 1u);
    EXPECT_EQ(w.engine.unscannedReports[0].first, 3u);
    EXPECT_EQ(w.engine.unscannedReports[0].second, 5s);
    EXPECT_TRUE(w.console.contains("\u2705 [Agent] Detection engine is back; protection restored."));
    EXPECT_EQ(w.state(), AgentState::running);
    // The run itself was never torn down.
    EXPECT_EQ(w.runs.runs.size(), 1u);
    EXPECT_TRUE(w.runs.last().monitorRunning);
}

TEST(AgentEngineRecovery, AFailedRelaunchClimbsTheLadderAndATrippedBreakerStopsProtection) {
    RecoveryWorld w;
    w.restart.engineCooldowns = {5s, 10s};
    w.begin();
    w.engine.launches = false;

    w.engine.crash(139);
    w.ex.advance(5s);
    w.ex.runUntilIdle();
    EXPECT_EQ(w.journal.count("engine.launch"), 1u);
    EXPECT_TRUE(w.console.contains("[Agent] Restarting the detection engine in 10.0s..."));
    EXPECT_TRUE(w.agent->isProtectionDegraded().value());
    // A crash of the half-started engine during the outage is the restart's business.
    w.engine.crash(1);
    EXPECT_EQ(w.journal.count("restart.nextEngineRestart"), 2u);

    // The second relaunch fails too and the ladder has no rung left: the breaker's alert is the
    // policy's; the agent stops protection and ends the outage.
    w.ex.advance(10s);
    w.ex.runUntilIdle();
    EXPECT_EQ(w.journal.count("engine.launch"), 2u);
    EXPECT_EQ(w.journal.count("restart.nextEngineRestart"), 3u);
    EXPECT_TRUE(w.console.contains("[Agent] Stopping... Reason: Detection engine keeps stopping"));
    EXPECT_EQ(w.state(), AgentState::stopped);
    EXPECT_FALSE(w.agent->isProtectionDegraded().value());
    EXPECT_EQ(w.engine.unscannedReports.size(), 1u);
    EXPECT_FALSE(w.journal.has("restart.fatalAlert"));
    EXPECT_FALSE(w.journal.has("restart.schedule"));
    w.ex.advance(1h);
    EXPECT_EQ(w.journal.count("engine.launch"), 2u);
}

TEST(AgentEngineRecovery, AStopDuringTheOutageCancelsTheRestartAndStillReportsTheCount) {
    RecoveryWorld w;
    w.restart.engineCooldowns = {5s};
    w.begin();
    w.engine.crash(9);
    w.runs.last().scans = 2;
    w.agent->stop(StopKind::normal);
    w.ex.runUntilIdle();
    EXPECT_FALSE(w.agent->isProtectionDegraded().value());
    ASSERT_EQ(w.engine.unscannedReports.size(), 1u);
    EXPECT_EQ(w.engine.unscannedReports[0].first, 2u);
    EXPECT_EQ(w.hud.back(), std::nullopt);
    w.ex.advance(1min);
    EXPECT_FALSE(w.journal.has("engine.launch"));
    EXPECT_EQ(w.state(), AgentState::stopped);
}

TEST(AgentEngineRecovery, AnExitOutsideARunningProtectionIsNotAnOutage) {
    RecoveryWorld w;
    w.restart.engineCooldowns = {5s};
    w.make();
    w.engine.crash(9);  // stopped
    w.engine.healthDelay = 20s;
    w.agent->start();
    w.ex.advance(1s);
    ASSERT_EQ(w.state(), AgentState::starting);
    w.engine.crash(9);  // the start sequence sees its own failure
    EXPECT_FALSE(w.agent->isProtectionDegraded().value());
    EXPECT_FALSE(w.journal.has("restart.nextEngineRestart"));
}

}  // namespace
}  // namespace fl::testing
