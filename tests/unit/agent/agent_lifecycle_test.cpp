/*
 * Drives the agent service through start, stop and restart with every collaborator faked, checking
 * its states, console lines and the journal's order of calls. Starting goes through the executor,
 * so tests call runUntilIdle or advance virtual time before reading results. Stopping does its
 * teardown before stop returns and changes state only in a deferred step, which decides what
 * follows from the stop kind. Table cases cover the stop kinds, engine and configuration failures,
 * and each way protection might come back after a stop for exit.
 */
#include "agent_world.h"

#include <gmock/gmock.h>

namespace fl::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsSupersetOf;

// The calls one stop makes before it returns, in this order; tests compare the journal with it
// right after a stop, or skip this many entries to see what the deferred step added.
const std::vector<std::string> STOP_SEQUENCE = {"monitor.stop",     "engine.terminate",    "statusSync.stop",
                                                "rules.cancel",     "allowList.cancel",    "targets.invalidate",
                                                "policies.invalidate", "checker.stop"};

std::vector<std::string> prefix(const std::vector<std::string>& v, std::size_t n) {
    // Takes at most n entries, so a shorter journal is returned whole rather than read past its
    // end.
    return {v.begin(), v.begin() + static_cast<std::ptrdiff_t>(std::min(n, v.size()))};
}

TEST(AgentLifecycle, StartBringsProtectionUpInOrderWithItsConsoleLines) {
    AgentWorld w;
    w.make();
    w.agent->start();
    EXPECT_EQ(w.state(), AgentState::starting);
    // Start returns while still starting; running is reached only once the executor drains.
    w.ex.runUntilIdle();

    EXPECT_EQ(w.state(), AgentState::running);
    EXPECT_TRUE(w.agent->isProtectionActive().value());
    EXPECT_THAT(w.lines(), ElementsAre("[Agent] Starting up...", "[Agent] Initialization sequence started...",
                                       "[Agent] Starting InputMonitoring...",
                                       "[Agent] Linking brain and watching targetted apps...",
                                       "\U0001F680 [Agent] Fully Operational.",
                                       "\U0001F680 [Agent] Fully Operational with verified security policies."));
    // The first ten entries are pinned in order; the later ones, such as "session.push", are only
    // checked for presence.
    EXPECT_THAT(prefix(w.journal.entries, 10),
                ElementsAre("run.make", "monitor.start", "checker.start", "engine.launch", "engine.wait",
                            "extension.check", "brain.create", "statusSync.start", "rules.start", "allowList.start"));
    EXPECT_THAT(w.journal.entries, IsSupersetOf({"session.push", "brain.loop", "checker.verify", "policies.default",
                                                 "targets.loadCache", "targets.refresh"}));
    EXPECT_TRUE(w.runs.last().loopRunning);
    // The built-in policy reached the policy store.
    ASSERT_EQ(w.policyManager.policies().size(), 1u);
    EXPECT_EQ(w.policyManager.policies()[0].id, "default-policy");
}

TEST(AgentLifecycle, StopTakesEverythingDownInOrderAndEndsStopped) {
    AgentWorld w;
    w.make();
    w.startRunning();
    // Taken before the stop so the run's loop can still be checked afterwards.
    FakeRun* run = &w.runs.last();

    w.agent->stop(StopKind::normal);
    // The whole teardown is already in the journal when stop returns.
    EXPECT_EQ(w.journal.entries, STOP_SEQUENCE);
    // The state changes only in the deferred step.
    EXPECT_EQ(w.state(), AgentState::running);
    w.ex.runUntilIdle();

    EXPECT_EQ(w.state(), AgentState::stopped);
    EXPECT_FALSE(w.agent->isProtectionActive().value());
    EXPECT_FALSE(run->loopRunning);
    EXPECT_THAT(w.lines(), ElementsAre("[Agent] Stopping... Reason: Manual",
                                       "\U0001F6D1 [TargetService]: Stopping polling",
                                       "\U0001F6D1 [PoliciesService]: Stopping polling"));
    EXPECT_FALSE(w.journal.has("restart.fatalAlert"));
    EXPECT_FALSE(w.journal.has("restart.schedule"));
}

TEST(AgentLifecycle, StopKindDecidesWhatFollowsTheDeferredStep) {
    struct Case {
        StopKind kind;
        std::optional<std::string> reason;
        std::string line;
        std::vector<std::string> after;
    };
    const std::vector<Case> cases = {
        {StopKind::normal, "Quit", "[Agent] Stopping... Reason: Quit", {}},
        {StopKind::fatal, std::nullopt, "[Agent] Stopping... Reason: Manual", {"restart.fatalAlert"}},
        {StopKind::interrupted, "Event tap timed out", "[Agent] Stopping... Reason: Event tap timed out",
         {"restart.schedule"}},
    };
    for (const auto& c : cases) {
        AgentWorld w;
        w.make();
        w.startRunning();
        w.agent->stop(c.kind, c.reason);
        w.ex.runUntilIdle();
        // The first line names the reason; a fatal stop with no reason prints "Manual".
        EXPECT_EQ(w.lines().front(), c.line);
        // Skips the teardown entries; what remains is what the deferred step did for this kind.
        std::vector<std::string> tail(w.journal.entries.begin() + static_cast<std::ptrdiff_t>(STOP_SEQUENCE.size()),
                                      w.journal.entries.end());
        // The loop's own end entry is not something the stop kind decides, so it is removed before
        // comparing.
        std::erase(tail, "brain.loopEnded");
        EXPECT_EQ(tail, c.after) << c.line;
        EXPECT_EQ(w.state(), AgentState::stopped);
        if (c.kind == StopKind::fatal) {
            // The alert receives nullopt even though the console printed "Manual".
            EXPECT_EQ(w.restart.fatalReasons.at(0), std::nullopt);
        }
    }
}

TEST(AgentLifecycle, StartWhileStartingRunningOrDownloadingOnlyPrintsTheFirstLine) {
    // starting: the engine launch is still under way.
    {
        AgentWorld w;
        // A ten-second launch delay keeps the agent starting after runUntilIdle, because virtual
        // time is not advanced.
        w.engine.launchDelay = std::chrono::seconds(10);
        w.make();
        w.agent->start();
        w.ex.runUntilIdle();
        ASSERT_EQ(w.state(), AgentState::starting);
        w.console.clear();
        w.journal.clear();
        w.agent->start();
        EXPECT_THAT(w.lines(), ElementsAre("[Agent] Starting up..."));
        // The second start adds nothing to the journal and makes no second run.
        EXPECT_TRUE(w.journal.entries.empty());
        EXPECT_EQ(w.runs.runs.size(), 1u);
    }
    // running.
    {
        AgentWorld w;
        w.make();
        w.startRunning();
        w.agent->start();
        w.ex.runUntilIdle();
        EXPECT_THAT(w.lines(), ElementsAre("[Agent] Starting up..."));
        EXPECT_EQ(w.state(), AgentState::running);
        EXPECT_EQ(w.runs.runs.size(), 1u);
    }
    // downloadingModels: a recovery began while stopped.
    {
        AgentWorld w;
        w.make();
        // Permission monitoring is started first; with it running, a recovering status set while
        // stopped moves the agent to downloadingModels.
        w.agent->startPermissionMonitoring();
        w.ex.runUntilIdle();
        w.agent->stop(StopKind::normal);
        w.ex.runUntilIdle();
        w.checker.status.set(ModelUpdateStatus::recovering);
        w.ex.runUntilIdle();
        ASSERT_EQ(w.state(), AgentState::downloadingModels);
        w.console.clear();
        w.agent->start();
        w.ex.runUntilIdle();
        EXPECT_THAT(w.lines(), ElementsAre("[Agent] Starting up..."));
        EXPECT_EQ(w.state(), AgentState::downloadingModels);
        EXPECT_EQ(w.runs.runs.size(), 1u);
    }
}

TEST(AgentLifecycle, StartWithoutAccessibilityTrustCreatesNothing) {
    // From each state that allows a start.
    for (AgentState from : {AgentState::stopped, AgentState::modelsUnavailable, AgentState::accessibilityOff}) {
        AgentWorld w;
        w.make();
        if (from == AgentState::modelsUnavailable) {
            w.checker.statusAfterStartChecks = ModelUpdateStatus::failed;
            w.agent->start();
            w.ex.runUntilIdle();
        } else if (from == AgentState::accessibilityOff) {
            w.sim.accessibility.setTrusted(false);
            w.agent->start();
            w.ex.runUntilIdle();
        }
        ASSERT_EQ(w.state(), from);
        const std::size_t runsBefore = w.runs.runs.size();
        w.journal.clear();
        w.console.clear();

        // Needed for the stopped case, which never withdrew trust, and repeated for the others.
        w.sim.accessibility.setTrusted(false);
        w.agent->start();
        w.ex.runUntilIdle();
        EXPECT_EQ(w.state(), AgentState::accessibilityOff) << agentStateName(from);
        EXPECT_EQ(w.runs.runs.size(), runsBefore);
        EXPECT_TRUE(w.journal.entries.empty());
        EXPECT_THAT(w.lines(), ElementsAre("[Agent] Starting up..."));
    }
}

TEST(AgentLifecycle, InputMonitorThatCannotStartLeavesAccessibilityOff) {
    AgentWorld w;
    w.runs.monitorStarts = false;
    w.make();
    w.agent->start();
    w.ex.runUntilIdle();
    EXPECT_EQ(w.state(), AgentState::accessibilityOff);
    // Nothing follows the failed monitor start: no checker, engine or brain.
    EXPECT_THAT(w.journal.entries, ElementsAre("run.make", "monitor.start"));
}

TEST(AgentLifecycle, FailedModelsStopAtModelsUnavailableWithoutAnEngine) {
    AgentWorld w;
    w.checker.statusAfterStartChecks = ModelUpdateStatus::failed;
    w.make();
    w.agent->start();
    w.ex.runUntilIdle();
    EXPECT_EQ(w.state(), AgentState::modelsUnavailable);
    EXPECT_FALSE(w.journal.has("engine.launch"));
    // The tap does not keep holding back Return presses that no pipeline would ever release.
    EXPECT_FALSE(w.runs.last().monitorRunning);
}

TEST(AgentLifecycle, EngineFailuresEndInErrorThenAFatalStop) {
    struct Case {
        bool launches;
        bool healthy;
        // Everything printed after the start's own lines, in order: the timeout line comes
        // directly before the stop.
        std::vector<std::string> lines;
    };
    const std::vector<std::string> stopLines = {"\U0001F6D1 [TargetService]: Stopping polling",
                                                "\U0001F6D1 [PoliciesService]: Stopping polling"};
    const std::vector<Case> cases = {
        {false, true, {"[Agent] Stopping... Reason: Detection Engine Failure"}},
        {true, false, {"\u274C [Agent] Engine timed out.", "[Agent] Stopping... Reason: Detection Engine Failure"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines.front());
        AgentWorld w;
        w.engine.launches = c.launches;
        w.engine.healthy = c.healthy;
        w.make();
        w.agent->start();
        w.ex.runUntilIdle();
        auto lines = w.lines();
        // The start's own lines end at the InputMonitoring line; everything after it is compared
        // whole, so the timeout line must come directly before the stop.
        const auto startEnd = std::find(lines.begin(), lines.end(), "[Agent] Starting InputMonitoring...");
        ASSERT_NE(startEnd, lines.end());
        std::vector<std::string> expected = c.lines;
        expected.insert(expected.end(), stopLines.begin(), stopLines.end());
        EXPECT_EQ(std::vector<std::string>(startEnd + 1, lines.end()), expected);
        EXPECT_THAT(w.states, ::testing::IsSupersetOf({AgentState::starting, AgentState::error}));
        EXPECT_EQ(w.states.back(), AgentState::stopped);
        // error comes before stopped.
        auto err = std::find(w.states.begin(), w.states.end(), AgentState::error);
        // Searching for stopped only from the first error checks that error came before it.
        EXPECT_NE(std::find(err, w.states.end(), AgentState::stopped), w.states.end());
        ASSERT_EQ(w.restart.fatalReasons.size(), 1u);
        EXPECT_EQ(w.restart.fatalReasons[0], "Detection Engine Failure");
        EXPECT_FALSE(w.journal.has("brain.create"));
        EXPECT_FALSE(w.journal.has("extension.check"));
        // Health is waited on only after a launch that succeeded.
        EXPECT_EQ(w.journal.has("engine.wait"), c.launches);
    }
}

TEST(AgentLifecycle, UnverifiedConfigurationIsAFatalStop) {
    struct Case {
        const char* name;
        bool refreshThrows;
        bool refreshActivates;
        bool policiesNeverActive;
        bool cacheThrows;
        bool fatal;
    };
    // Only a failed refresh or an inactive target or policy store is fatal; a rejected cache alone
    // is not, as long as the refresh succeeds.
    const std::vector<Case> cases = {
        {"refresh throws", true, true, false, false, true},
        {"targets inactive", false, false, false, false, true},
        {"policies inactive", false, true, true, false, true},
        {"cache rejected but refresh fine", false, true, false, true, false},
    };
    const std::string reason =
        "We couldn't verify your security configuration. Please restart the app \u2014 if this continues, contact your "
        "IT administrator.";
    for (const auto& c : cases) {
        AgentWorld w;
        w.targetService.refreshThrows = c.refreshThrows;
        w.targetService.refreshActivates = c.refreshActivates;
        w.targetService.cacheThrows = c.cacheThrows;
        w.policies.neverActive = c.policiesNeverActive;
        w.make();
        w.agent->start();
        w.ex.runUntilIdle();
        const bool crashed =
            w.console.contains("\U0001F6A8 [Agent] CRITICAL CRASH: Security database failed to initialize. Stopping Service.");
        EXPECT_EQ(crashed, c.fatal) << c.name;
        if (c.fatal) {
            EXPECT_EQ(w.state(), AgentState::stopped) << c.name;
            EXPECT_NE(std::find(w.states.begin(), w.states.end(), AgentState::error), w.states.end()) << c.name;
            ASSERT_EQ(w.restart.fatalReasons.size(), 1u) << c.name;
            EXPECT_EQ(w.restart.fatalReasons[0], reason);
            EXPECT_TRUE(w.console.contains("[Agent] Stopping... Reason: " + reason));
        } else {
            EXPECT_EQ(w.state(), AgentState::running) << c.name;
            EXPECT_TRUE(w.restart.fatalReasons.empty()) << c.name;
        }
    }
}

TEST(AgentLifecycle, AStopWhileStartingIsNotUndoneByTheStartTask) {
    AgentWorld w;
    // The stop at 5s arrives while the start task is suspended in the 20s health wait; advancing
    // 30s lets that task resume, and it must not create the brain or reactivate protection.
    w.engine.healthDelay = std::chrono::seconds(20);
    w.make();
    w.agent->start();
    w.ex.advance(std::chrono::seconds(5));
    ASSERT_EQ(w.state(), AgentState::starting);
    w.agent->stop(StopKind::normal);
    w.ex.advance(std::chrono::seconds(30));
    EXPECT_EQ(w.state(), AgentState::stopped);
    EXPECT_FALSE(w.journal.has("brain.create"));
    EXPECT_FALSE(w.agent->isProtectionActive().value());
}

TEST(AgentLifecycle, AStopDuringVerificationIsNotTurnedIntoACrash) {
    AgentWorld w;
    // The agent is already running after 1s while the refresh keeps going; the stop comes before
    // the refresh throws at 10s, and that late throw must not bring a fatal stop.
    w.targetService.refreshDelay = std::chrono::seconds(10);
    w.targetService.refreshThrows = true;
    w.make();
    w.agent->start();
    w.ex.advance(std::chrono::seconds(1));
    ASSERT_EQ(w.state(), AgentState::running);
    w.agent->stop(StopKind::normal);
    w.ex.advance(std::chrono::seconds(20));
    EXPECT_EQ(w.state(), AgentState::stopped);
    EXPECT_TRUE(w.restart.fatalReasons.empty());
}

TEST(AgentLifecycle, ARestartReplacesTheRunAndKeepsOneActivationWatch) {
    AgentWorld w;
    // With one monitored app and its process, a single activation after a stop and a second start
    // shows the wake-up line once, so the first run's activation watch did not survive the
    // restart.
    MonitoredApp slack{"1", "slack", true, {}, std::nullopt};
    w.targets.updateConfigs({slack});
    const Pid slackPid = w.sim.desktop.addApp(app("Slack"));
    w.make();
    w.startRunning();
    w.agent->stop(StopKind::normal);
    w.ex.runUntilIdle();
    w.agent->start();
    w.ex.runUntilIdle();
    ASSERT_EQ(w.state(), AgentState::running);
    EXPECT_EQ(w.runs.runs.size(), 2u);
    w.console.clear();

    w.sim.desktop.activate(slackPid);
    w.ex.runUntilIdle();
    EXPECT_EQ(w.console.count("\U0001F440 [Agent] User switched to Monitored App: slack. Waking up AX..."), 1u);
}

TEST(AgentLifecycle, BrainStatusReachesTheHudOnTheMainExecutor) {
    AgentWorld w;
    std::vector<std::optional<AgentStatus>> shown;
    w.make();
    w.agent->setOnStatusChange([&](std::optional<AgentStatus> s) { shown.push_back(s); });
    w.startRunning();
    FakeRun* run = &w.runs.last();
    // Called directly, as the brain would; nothing reaches the HUD until the executor runs.
    run->statusCallback(AgentStatus{"Scanning...", true});
    EXPECT_TRUE(shown.empty());
    w.ex.runUntilIdle();
    run->statusCallback(std::nullopt);
    // Clearing the status cancels the pending HUD task at once, before the executor runs.
    EXPECT_EQ(run->hudCancels, 1);
    w.ex.runUntilIdle();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0], (AgentStatus{"Scanning...", true}));
    EXPECT_EQ(shown[1], std::nullopt);
}

TEST(AgentLifecycle, AStopForExitKeepsProtectionDownForTheRestOfTheProcess) {
    // What could otherwise bring protection back (or wait on a window) after the last stop.
    struct Case {
        const char* name;
        std::function<void(AgentService&)> after;
    };
    const std::vector<Case> cases = {
        {"an interruption queued before the stop", [](AgentService& a) { a.stop(StopKind::interrupted); }},
        {"a fatal stop", [](AgentService& a) { a.stop(StopKind::fatal, "Detection Engine Failure"); }},
        {"a start", [](AgentService& a) { a.start(); }},
        {"an applied model update", [](AgentService& a) {
             // A model update is queued and applied, which could otherwise restart protection with
             // new models.
             a.setPendingModelUpdate(PendingModelUpdate{"2.0.0", WallClock::now()});
             a.applyPendingModelUpdate();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AgentWorld w;
        w.make();
        w.startRunning();
        // Runs the same teardown as a normal stop and prints the given reason.
        w.agent->stopForExit("Display connection lost");
        EXPECT_EQ(w.journal.entries, STOP_SEQUENCE);
        EXPECT_EQ(w.lines().front(), "[Agent] Stopping... Reason: Display connection lost");
        c.after(*w.agent);
        // Two minutes of virtual time give any deferred or timed step the chance to run before the
        // checks.
        w.ex.advance(std::chrono::seconds(120));

        EXPECT_EQ(w.state(), AgentState::stopped);
        EXPECT_EQ(w.journal.count("restart.schedule"), 0u);
        EXPECT_EQ(w.journal.count("restart.fatalAlert"), 0u);
        EXPECT_EQ(w.journal.count("run.make"), 0u);
        EXPECT_EQ(w.journal.count("engine.launch"), 0u);
        // The flag stays set, so none of the four follow-ups cleared it.
        EXPECT_TRUE(w.agent->isStoppedForExit());
    }
}

}  // namespace
}  // namespace fl::testing
