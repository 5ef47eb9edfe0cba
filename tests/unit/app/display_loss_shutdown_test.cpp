/*
 * Checks that, once told a display connection broke, the shutdown runs the agent's whole stop
 * sequence at once and prints the lost and stopping lines, but asks for the process end with
 * EXIT_STATUS only after deferred work has run. LossWorld builds a running agent and wires the
 * shutdown with a removal callback that writes to the journal, an idle check a test may replace,
 * and an end callback that records each status in `ends`. One test shows the end coming at
 * DEADLINE when the agent never becomes idle. Another shows that later broken connections repeat
 * nothing.
 */
#include "app/display_loss_shutdown.h"

#include "app_world.h"

#include <gmock/gmock.h>


namespace fl::testing {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

// A running agent whose display goes away; `idle` is what the program reports about its agent.
struct LossWorld : AgentWorld {
    // The log lives under the simulated root, and logFile() reads back what was written so the
    // tests can check the reason text in it.
    LocalLogger localLog{LocalLogger::directoryIn(sim.paths.root() / "data")};
    // Every status passed to the end callback, in order; the tests expect exactly one entry.
    std::vector<int> ends;
    // The default reads the agent's live state on each call; the dependency below calls idle()
    // through `this`, so reassigning it after construction still takes effect.
    std::function<bool()> idle = [this] {
        return agent->state().value() == AgentState::stopped && !agent->hasRunningTasks();
    };
    std::unique_ptr<DisplayLossShutdown> shutdown;

    LossWorld() {
        make();
        startRunning();
        // The removal callback only adds "secretFiles.removeAll" to the journal, which lets the
        // first test see it run last in the stop sequence.
        shutdown = std::make_unique<DisplayLossShutdown>(DisplayLossShutdown::Dependencies{
            ex, console, localLog, *agent, [this] { journal.add("secretFiles.removeAll"); }, [this] { return idle(); },
            [this](int status) { ends.push_back(status); }});
    }

    std::string logFile() { return writtenLog(localLog); }
};

TEST(DisplayLossShutdown, StopsProtectionSaysWhyAndEndsWithTheRestartStatusOnceTheAgentIsIdle) {
    LossWorld w;
    // Kept before the stop so the run's loop can be checked once the agent has stopped.
    FakeRun* run = &w.runs.last();
    w.shutdown->displayLost("toolkit");
    // The whole stop sequence ran at once; the end waits for its deferred step.
    EXPECT_EQ(w.journal.entries, (std::vector<std::string>{"monitor.stop", "engine.terminate", "statusSync.stop",
                                                           "rules.cancel", "allowList.cancel", "targets.invalidate",
                                                           "policies.invalidate", "checker.stop",
                                                           "secretFiles.removeAll"}));
    // Nothing has ended yet: the end is a deferred step that the executor has not run.
    EXPECT_TRUE(w.ends.empty());
    const auto lines = w.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], DisplayLossShutdown::LOST_LINE);
    EXPECT_EQ(lines[1], "[Agent] Stopping... Reason: Display connection lost");

    // Running the deferred work finds the agent idle, so the end is asked for once, with no
    // restart scheduled and no fatal alert.
    w.ex.runUntilIdle();
    EXPECT_EQ(w.ends, std::vector<int>{DisplayLossShutdown::EXIT_STATUS});
    EXPECT_EQ(w.state(), AgentState::stopped);
    EXPECT_FALSE(run->loopRunning);
    EXPECT_FALSE(w.journal.has("restart.schedule"));
    EXPECT_FALSE(w.journal.has("restart.fatalAlert"));
    EXPECT_THAT(w.logFile(), HasSubstr("Display connection lost (seen by the toolkit connection)"));
    // The end came before the deadline, so the deadline line never appears.
    EXPECT_THAT(w.lines(), ::testing::Not(Contains(DisplayLossShutdown::DEADLINE_LINE)));
}

TEST(DisplayLossShutdown, EndsAtTheDeadlineWhenTheStopCannotFinish) {
    LossWorld w;
    // Never idle, so only the deadline can end the process.
    w.idle = [] { return false; };
    w.shutdown->displayLost("toolkit");
    // At 100 ms short of DEADLINE there is still no end; the next 100 ms reaches it exactly.
    w.ex.advance(DisplayLossShutdown::DEADLINE - std::chrono::milliseconds(100));
    EXPECT_TRUE(w.ends.empty());
    w.ex.advance(std::chrono::milliseconds(100));
    EXPECT_EQ(w.ends, std::vector<int>{DisplayLossShutdown::EXIT_STATUS});
    EXPECT_THAT(w.lines(), Contains(DisplayLossShutdown::DEADLINE_LINE));
    // Nothing more is attempted once the end was asked for.
    w.ex.advance(std::chrono::seconds(30));
    EXPECT_EQ(w.ends.size(), 1u);
}

TEST(DisplayLossShutdown, EveryConnectionThatBreaksAfterTheFirstChangesNothing) {
    LossWorld w;
    // The first report is the one named in the log; the toolkit report right after it, and the
    // injector report after the stop finished, are both ignored.
    w.shutdown->displayLost("input tap");
    w.shutdown->displayLost("toolkit");
    w.ex.runUntilIdle();
    w.shutdown->displayLost("injector");
    w.ex.runUntilIdle();
    EXPECT_EQ(w.console.count(DisplayLossShutdown::LOST_LINE), 1u);
    EXPECT_EQ(w.console.count("[Agent] Stopping... Reason: Display connection lost"), 1u);
    EXPECT_EQ(w.journal.count("engine.terminate"), 1u);
    EXPECT_EQ(w.journal.count("secretFiles.removeAll"), 1u);
    EXPECT_EQ(w.ends.size(), 1u);
    EXPECT_THAT(w.logFile(), HasSubstr("seen by the input tap connection"));
}

}  // namespace
}  // namespace fl::testing
