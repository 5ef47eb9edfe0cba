/*
 * Tests how the shell model reacts to observable agent state, authentication, trust and an
 * engine-degraded flag, all driven by a virtual executor. ShellModelWorld wires the observables
 * and simulated settings into one ShellModel, counts close-window and change callbacks, and drains
 * the executor once so the initial state is settled before any test starts. Each test sets an
 * observable, runs or advances virtual time, then reads the view, the menu status text or the tray
 * icon name. Together they cover the timed auto-close of the main window, the start-up spinner and
 * the blinking missing-permission icon.
 */
#include "ui/shell_model.h"

#include "ui/menu_presentation.h"

#include "runtime/virtual_executor.h"
#include "sim/sim_preferences.h"

#include <gtest/gtest.h>

namespace fl::ui {
namespace {

struct ShellModelWorld {
    VirtualExecutor ex;
    Observable<AgentState> state{ex, AgentState::stopped};
    Observable<bool> authenticated{ex, true};
    Observable<bool> trusted{ex, true};
    sim::SimSettings settings;
    Observable<bool> degraded{ex, false};
    // Built after every observable and the settings, which it refers to; degraded alone is passed
    // by address.
    ShellModel model{{ex, state, authenticated, trusted, settings, &degraded}};
    int closes = 0;
    int changes = 0;

    ShellModelWorld() {
        model.setOnCloseMainWindow([this] { ++closes; });
        model.setOnChange([this] { ++changes; });
        // Runs whatever construction queued, so each test starts from the settled initial view.
        ex.runUntilIdle();
    }
};

TEST(ShellModel, FollowsTheEngineLossWhileRunning) {
    ShellModelWorld w;
    w.state.set(AgentState::running);
    w.ex.runUntilIdle();
    EXPECT_EQ(menuStatus(w.model.view()).text, "Protected");
    w.degraded.set(true);
    w.ex.runUntilIdle();
    EXPECT_TRUE(w.model.view().degraded);
    EXPECT_EQ(menuStatus(w.model.view()).text, "Degraded: engine restarting");
    w.degraded.set(false);
    w.ex.runUntilIdle();
    EXPECT_EQ(menuStatus(w.model.view()).text, "Protected");
}

TEST(ShellModel, ClosesTheShownMainWindowThreeSecondsAfterProtectionCameUp) {
    ShellModelWorld w;
    w.model.setMainWindowShown(true);
    w.state.set(AgentState::running);
    // The close fires exactly at three seconds: 2999 ms gives none and one more millisecond gives
    // one.
    w.ex.advance(std::chrono::milliseconds(2999));
    EXPECT_EQ(w.closes, 0);
    w.ex.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(w.closes, 1);
}

TEST(ShellModel, AStopWithinTheThreeSecondsKeepsTheWindowOpen) {
    ShellModelWorld w;
    w.model.setMainWindowShown(true);
    w.state.set(AgentState::running);
    w.ex.advance(std::chrono::seconds(2));
    // Stopping at two seconds cancels the pending close, so five more seconds pass with none.
    w.state.set(AgentState::stopped);
    w.ex.advance(std::chrono::seconds(5));
    EXPECT_EQ(w.closes, 0);
    // Up again: a fresh three seconds.
    w.state.set(AgentState::running);
    w.ex.advance(std::chrono::seconds(3));
    EXPECT_EQ(w.closes, 1);
}

TEST(ShellModel, AHiddenWindowIsNotClosedAgain) {
    ShellModelWorld w;
    w.state.set(AgentState::running);
    // setMainWindowShown was never called, so no close happens even after the three seconds.
    w.ex.advance(std::chrono::seconds(4));
    EXPECT_EQ(w.closes, 0);
}

TEST(ShellModel, TheStartUpSpinnerCyclesEveryTickAndResetsWhenRunning) {
    ShellModelWorld w;
    w.state.set(AgentState::starting);
    w.ex.runUntilIdle();
    // The spinner moves through three icons, one per ANIMATION_TICK, and wraps to the first after
    // three ticks.
    EXPECT_EQ(w.model.trayIcon(), "hourglass");
    w.ex.advance(ShellModel::ANIMATION_TICK);
    EXPECT_EQ(w.model.trayIcon(), "hourglass.tophalf.fill");
    w.ex.advance(ShellModel::ANIMATION_TICK);
    EXPECT_EQ(w.model.trayIcon(), "hourglass.bottomhalf.fill");
    w.ex.advance(ShellModel::ANIMATION_TICK);
    EXPECT_EQ(w.model.trayIcon(), "hourglass");
    w.ex.advance(ShellModel::ANIMATION_TICK);
    // Switching to running between ticks resets both the icon and animationIndex to zero by the
    // next tick.
    w.state.set(AgentState::running);
    w.ex.advance(ShellModel::ANIMATION_TICK);
    EXPECT_EQ(w.model.trayIcon(), "Menu-logo");
    EXPECT_EQ(w.model.animationIndex(), 0);
}

TEST(ShellModel, TheMissingPermissionIconBlinksOnlyAfterTheFirstLaunch) {
    ShellModelWorld w;
    w.trusted.set(false);
    w.ex.runUntilIdle();
    for (int i = 0; i < 3; ++i) {
        w.ex.advance(ShellModel::ANIMATION_TICK);
        EXPECT_EQ(w.model.trayIcon(), "exclamationmark.triangle");
    }
    // Until hasLaunchedBefore is set, the warning icon keeps its outline form on every tick;
    // afterwards the ticks alternate filled and outline.
    w.settings.setValue("hasLaunchedBefore", SettingValue(true));
    w.ex.advance(ShellModel::ANIMATION_TICK);
    EXPECT_EQ(w.model.trayIcon(), "exclamationmark.triangle.fill");
    w.ex.advance(ShellModel::ANIMATION_TICK);
    EXPECT_EQ(w.model.trayIcon(), "exclamationmark.triangle");
}

TEST(ShellModel, FollowsTheAgentAndReportsEveryChange) {
    ShellModelWorld w;
    const int before = w.changes;
    w.authenticated.set(false);
    w.ex.runUntilIdle();
    EXPECT_FALSE(w.model.view().authenticated);
    w.model.setConfigurationProblems({"config.json: not valid JSON"});
    EXPECT_EQ(w.model.configurationProblems().size(), 1u);
    // Two changes are expected: one from the observed authentication flip and one from
    // setConfigurationProblems, which reports without running the executor.
    EXPECT_EQ(w.changes, before + 2);
}

}  // namespace
}  // namespace fl::ui
