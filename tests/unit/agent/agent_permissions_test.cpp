/*
 * These tests check how the agent reacts to AgentWorld's permission and model status fakes
 * (permissions.ax, permissions.notifications, checker.status). Each set() delivers a value the
 * agent receives through subscriptions taken by startPermissionMonitoring or by starting
 * protection. The tests compare state sequences, console lines, posted notifications and engine
 * runs after the main executor drains. Other cases cover waking monitored apps on the background
 * executor, taking up an app already in front when the monitored list changes, and the first-run
 * notification prompt timed on the main executor.
 */
#include "agent_world.h"

#include <gmock/gmock.h>

namespace fl::testing {
namespace {

// The tests match this line by exact equality or by count, so its quotes are part of the expected
// text.
const char* REVOKED_LINE = "\"\u26A0\uFE0F Accessibility Permission revoked\"";

TEST(AgentPermissions, MonitoringSubscribesOnceUntilAStopClearsIt) {
    AgentWorld w;
    w.make();
    // The second call must not subscribe again; a stop clears monitoring, so a later call logs the
    // start a second time.
    w.agent->startPermissionMonitoring();
    w.agent->startPermissionMonitoring();
    EXPECT_EQ(w.console.count("[Agent] Starting permission monitoring..."), 1u);
    EXPECT_TRUE(w.agent->isMonitoringPermissions());
    w.agent->stop(StopKind::normal);
    w.ex.runUntilIdle();
    EXPECT_FALSE(w.agent->isMonitoringPermissions());
    w.agent->startPermissionMonitoring();
    EXPECT_EQ(w.console.count("[Agent] Starting permission monitoring..."), 2u);
}

TEST(AgentPermissions, RevokedAccessibilityStopsAndEndsInAccessibilityOff) {
    AgentWorld w;
    // With a launch flag and a stored token seeded, make() already leaves the agent running. The
    // console and state history are then cleared so only the revocation's output is checked.
    w.sim.settings.setValue("hasLaunchedBefore", true);
    w.tokens.items["FerrowToken"] = "a";
    w.make();
    ASSERT_EQ(w.state(), AgentState::running);
    w.console.clear();
    w.states.clear();

    // Trust is removed both in the accessibility sim and in the monitor stream, so nothing can
    // start again. The states show stopped, then accessibilityOff.
    w.sim.accessibility.setTrusted(false);
    w.permissions.ax.set(false);
    w.ex.runUntilIdle();

    EXPECT_EQ(w.state(), AgentState::accessibilityOff);
    // The stop's own deferred step ran first.
    EXPECT_EQ(w.states, (std::vector<AgentState>{AgentState::stopped, AgentState::accessibilityOff}));
    auto l = w.lines();
    ASSERT_GE(l.size(), 2u);
    EXPECT_EQ(l[0], REVOKED_LINE);
    EXPECT_EQ(l[1], "[Agent] Stopping... Reason: Manual");
    ASSERT_EQ(w.notifications.posted.size(), 1u);
    EXPECT_EQ(w.notifications.posted[0].title, "Ferrowline Agent Stopped");
    EXPECT_EQ(w.notifications.posted[0].body,
              "Accessbility permissions have been diabled. Please enable them to continue. ");
    EXPECT_EQ(w.notifications.posted[0].category, NotificationCategory::privacyPermission);
}

TEST(AgentPermissions, RevocationBeforeAnyLaunchPostsNoNotification) {
    AgentWorld w;
    // Without hasLaunchedBefore the revocation still logs and ends in accessibilityOff but posts
    // no notification.
    w.permissions.ax.set(false);
    w.make();
    w.agent->startPermissionMonitoring();
    w.ex.runUntilIdle();
    EXPECT_TRUE(w.console.contains(REVOKED_LINE));
    EXPECT_EQ(w.state(), AgentState::accessibilityOff);
    EXPECT_TRUE(w.notifications.posted.empty());
}

TEST(AgentPermissions, GrantedAccessibilityStartsWhenTrusted) {
    AgentWorld w;
    w.sim.accessibility.setTrusted(false);
    w.permissions.ax.set(false);
    w.make();
    w.agent->startPermissionMonitoring();
    w.ex.runUntilIdle();
    ASSERT_EQ(w.state(), AgentState::accessibilityOff);

    // The monitor saw trust, but the check at start time still says no.
    w.permissions.ax.set(true);
    w.ex.runUntilIdle();
    EXPECT_EQ(w.state(), AgentState::accessibilityOff);
    EXPECT_TRUE(w.runs.runs.empty());

    // The value goes back to false before true, since a repeated true would be dropped as
    // unchanged. Only when the monitor value and the trusted check agree does protection start.
    w.permissions.ax.set(false);
    w.ex.runUntilIdle();
    w.sim.accessibility.setTrusted(true);
    w.permissions.ax.set(true);
    w.ex.runUntilIdle();
    EXPECT_EQ(w.state(), AgentState::running);
}

TEST(AgentPermissions, RepeatedPermissionValuesAreHandledOnce) {
    AgentWorld w;
    w.make();
    w.agent->startPermissionMonitoring();
    w.ex.runUntilIdle();
    w.permissions.ax.set(false);
    // Two identical values in a row give a single revoked line.
    w.permissions.ax.set(false);
    w.ex.runUntilIdle();
    EXPECT_EQ(w.console.count(REVOKED_LINE), 1u);
}

TEST(AgentPermissions, ResubscribingAfterAStopDoesNotDoubleTheHandlers) {
    AgentWorld w;
    w.tokens.items["FerrowToken"] = "a";
    w.make();
    // Logout and login subscribe again; a single revoked line shows the earlier handlers were
    // dropped and not added twice.
    w.agent->logout();
    w.ex.runUntilIdle();
    w.agent->handleLogin("b", std::nullopt, false);
    w.ex.runUntilIdle();
    ASSERT_EQ(w.state(), AgentState::running);
    w.console.clear();
    w.permissions.ax.set(false);
    w.ex.runUntilIdle();
    EXPECT_EQ(w.console.count(REVOKED_LINE), 1u);
}

TEST(AgentPermissions, NotificationStatusIsMirrored) {
    AgentWorld w;
    w.make();
    w.agent->startPermissionMonitoring();
    // The agent copies the notification authorization it receives, here denied.
    w.permissions.notifications.set(NotificationAuthorizationStatus::denied);
    w.ex.runUntilIdle();
    EXPECT_EQ(w.agent->notificationState().value(), NotificationAuthorizationStatus::denied);
}

TEST(AgentPermissions, ModelStatusDrivesTheDownloadStates) {
    struct Case {
        const char* name;
        AgentState from;
        ModelUpdateStatus status;
        AgentState to;
    };
    // Recovering moves stopped or starting to downloadingModels but leaves running alone; upToDate
    // moves downloadingModels on to starting but leaves stopped as it is; downloading changes
    // nothing from stopped.
    const std::vector<Case> cases = {
        {"stopped + recovering", AgentState::stopped, ModelUpdateStatus::recovering, AgentState::downloadingModels},
        {"starting + recovering", AgentState::starting, ModelUpdateStatus::recovering, AgentState::downloadingModels},
        {"running + recovering", AgentState::running, ModelUpdateStatus::recovering, AgentState::running},
        {"downloading + upToDate", AgentState::downloadingModels, ModelUpdateStatus::upToDate, AgentState::starting},
        {"stopped + upToDate", AgentState::stopped, ModelUpdateStatus::upToDate, AgentState::stopped},
        {"stopped + downloading", AgentState::stopped, ModelUpdateStatus::downloading, AgentState::stopped},
    };
    for (const auto& c : cases) {
        AgentWorld w;
        // A one-hour launch delay keeps the engine in starting so that row can begin there.
        if (c.from == AgentState::starting) w.engine.launchDelay = std::chrono::hours(1);
        w.make();
        // Monitoring with trust granted starts protection at once; its subscriptions outlive a stop.
        w.agent->startPermissionMonitoring();
        w.ex.runUntilIdle();
        // Both stopped and downloadingModels begin from a stop; downloadingModels is then reached
        // through recovering, as the first row shows.
        if (c.from == AgentState::stopped || c.from == AgentState::downloadingModels) {
            w.agent->stop(StopKind::normal);
            w.ex.runUntilIdle();
        }
        if (c.from == AgentState::downloadingModels) {
            w.checker.status.set(ModelUpdateStatus::recovering);
            w.ex.runUntilIdle();
        }
        ASSERT_EQ(w.state(), c.from) << c.name;
        w.checker.status.set(c.status);
        w.ex.runUntilIdle();
        EXPECT_EQ(w.state(), c.to) << c.name;
    }
}

TEST(AgentPermissions, FailedModelDownloadIsNotifiedOncePerChange) {
    AgentWorld w;
    w.make();
    w.agent->startPermissionMonitoring();
    w.ex.runUntilIdle();
    w.checker.status.set(ModelUpdateStatus::failed);
    // The same failed value twice posts one notification; only a change is reported.
    w.checker.status.set(ModelUpdateStatus::failed);
    w.ex.runUntilIdle();
    ASSERT_EQ(w.notifications.posted.size(), 1u);
    EXPECT_EQ(w.notifications.posted[0].title, "Model Download Failed");
    EXPECT_EQ(w.notifications.posted[0].body, "Could not download security models. Please check your network connection.");
    EXPECT_EQ(w.notifications.posted[0].category, NotificationCategory::defaultCategory);
}

TEST(AgentPermissions, WakeIfMonitoredWakesOnlyEnabledApps) {
    AgentWorld w;
    // Only slack is enabled; notes is listed but disabled, and the third app has no name.
    w.targets.updateConfigs({MonitoredApp{"1", "slack", true, {}, std::nullopt}, MonitoredApp{"2", "notes", false, {}, std::nullopt}});
    w.make();
    // The running name has spaces, a zero-width space and a capital, yet it must still match the
    // config entry "slack".
    const Pid slack = w.sim.desktop.addApp(app("  Slack\u200B "));
    const Pid notes = w.sim.desktop.addApp(app("Notes"));
    const Pid nameless = w.sim.desktop.addApp(app("", false));

    // Neither a disabled nor a nameless app sets the active app, wakes anything or logs.
    w.agent->wakeIfMonitored(*w.sim.workspace.runningApplication(notes));
    w.agent->wakeIfMonitored(*w.sim.workspace.runningApplication(nameless));
    w.background.runUntilIdle();
    EXPECT_TRUE(w.waker.woken.empty());
    EXPECT_EQ(w.targets.currentActiveApp(), std::nullopt);
    EXPECT_TRUE(w.lines().empty());

    // Setting the active app and logging both happen inside wakeIfMonitored itself, before any
    // executor runs.
    w.agent->wakeIfMonitored(*w.sim.workspace.runningApplication(slack));
    EXPECT_EQ(w.targets.currentActivePid(), slack);
    EXPECT_THAT(w.lines(), ::testing::ElementsAre("\U0001F3AF [TargetManager]: Active app set to slack",
                                                  "\U0001F440 [Agent] User switched to Monitored App: slack. Waking up AX..."));
    // The wake-up runs on the background executor, not on the main one.
    w.ex.runUntilIdle();
    EXPECT_TRUE(w.waker.woken.empty());
    w.background.runUntilIdle();
    EXPECT_EQ(w.waker.woken, std::vector<Pid>{slack});
}

TEST(AgentPermissions, LinkingWakesTheFrontmostMonitoredApp) {
    AgentWorld w;
    w.targets.updateConfigs({MonitoredApp{"1", "slack", true, {}, std::nullopt}});
    const Pid slack = w.sim.desktop.addApp(app("Slack"));
    w.sim.desktop.activate(slack);
    w.make();
    // Starting protection with a monitored app in front wakes it on the background executor
    // without a window switch.
    w.agent->start();
    w.ex.runUntilIdle();
    w.background.runUntilIdle();
    EXPECT_EQ(w.waker.woken, std::vector<Pid>{slack});
}

// An app added to the monitored list while the user works in it is taken up at once: the tap is
// told to watch it and it becomes the active app, without the user switching windows.
TEST(AgentPermissions, AListThatNowNamesTheAppInFrontTakesItUpWithoutAWindowSwitch) {
    AgentWorld w;
    w.targets.updateConfigs({MonitoredApp{"1", "slack", true, {}, std::nullopt}});
    const Pid hexchat = w.sim.desktop.addApp(app("Hexchat"));
    w.sim.desktop.activate(hexchat);
    w.make();
    w.agent->start();
    w.ex.runUntilIdle();
    w.background.runUntilIdle();
    // Hexchat is not listed yet, so nothing is woken and there is no active app; appsChanged on
    // the latest run counts list changes passed to the tap.
    ASSERT_TRUE(w.agent->isProtectionActive().value());
    EXPECT_TRUE(w.waker.woken.empty());
    EXPECT_EQ(w.targets.currentActiveApp(), std::nullopt);
    const int changesBefore = w.runs.last().appsChanged;

    // The new entry's group "chat" must appear on the active app, which shows the active app is
    // built from the new entry.
    w.targets.updateConfigs({MonitoredApp{"1", "slack", true, {}, std::nullopt},
                             MonitoredApp{"2", "Hexchat", true, {}, std::string("chat")}});
    w.ex.runUntilIdle();
    w.background.runUntilIdle();
    EXPECT_EQ(w.runs.last().appsChanged, changesBefore + 1);
    ASSERT_TRUE(w.targets.currentActiveApp().has_value());
    EXPECT_EQ(w.targets.currentActiveApp()->group, std::optional<std::string>("chat"));
    EXPECT_EQ(w.targets.currentActivePid(), hexchat);
    EXPECT_EQ(w.waker.woken, std::vector<Pid>{hexchat});

    // The same list again: the app stays the active one and is not woken twice.
    w.targets.updateConfigs({MonitoredApp{"1", "slack", true, {}, std::nullopt},
                             MonitoredApp{"2", "Hexchat", true, {}, std::string("chat")}});
    w.ex.runUntilIdle();
    w.background.runUntilIdle();
    EXPECT_EQ(w.waker.woken, std::vector<Pid>{hexchat});
    // A repeated list is still passed to the run and counted, even though the app is not woken
    // again.
    EXPECT_EQ(w.runs.last().appsChanged, changesBefore + 2);

    // Once protection stopped, a change reaches no run.
    w.agent->stop(StopKind::normal, std::nullopt);
    w.ex.runUntilIdle();
    const int afterStop = w.runs.last().appsChanged;
    // After the stop an empty list must leave the last run's counter unchanged.
    w.targets.updateConfigs({});
    w.ex.runUntilIdle();
    EXPECT_EQ(w.runs.last().appsChanged, afterStop);
}

TEST(AgentPermissions, FirstRunAsksForNotificationsAfterFiveSecondsOnce) {
    AgentWorld w;
    w.make();
    // The first start sets hasLaunchedBefore and schedules the prompt; hasPrompted is written only
    // when the request is made, exactly 5000 ms later.
    w.agent->start();
    w.ex.runUntilIdle();
    EXPECT_EQ(w.sim.settings.boolValue("hasLaunchedBefore"), true);
    EXPECT_FALSE(w.sim.settings.hasValue("hasPrompted"));
    w.ex.advance(std::chrono::milliseconds(4999));
    EXPECT_EQ(w.permissions.requests, 0);
    w.ex.advance(std::chrono::milliseconds(1));
    w.ex.runUntilIdle();
    EXPECT_EQ(w.permissions.requests, 1);
    EXPECT_EQ(w.sim.settings.boolValue("hasPrompted"), true);
    EXPECT_FALSE(w.console.contains("\U0001F501 Returning user - just refreshing status"));
    // Later on, and after a restart of protection, nobody is asked again.
    w.ex.advance(std::chrono::minutes(1));
    // hasPrompted is now true, so restarting protection and waiting another minute makes no
    // further request.
    w.agent->stop(StopKind::normal);
    w.ex.runUntilIdle();
    w.agent->start();
    w.ex.runUntilIdle();
    w.ex.advance(std::chrono::minutes(1));
    EXPECT_EQ(w.permissions.requests, 1);
}

TEST(AgentPermissions, ReturningUserRefreshesTheNotificationStatus) {
    AgentWorld w;
    // With hasPrompted already set, the start only logs the returning-user line and refreshes the
    // status from the sim, here authorized, without requesting.
    w.sim.settings.setValue("hasPrompted", true);
    w.sim.notifications.setAuthorizationStatus(NotificationAuthorizationStatus::authorized);
    w.make();
    w.agent->start();
    w.ex.runUntilIdle();
    w.ex.advance(std::chrono::seconds(10));
    EXPECT_TRUE(w.console.contains("\U0001F501 Returning user - just refreshing status"));
    EXPECT_EQ(w.permissions.notifications.value(), NotificationAuthorizationStatus::authorized);
    EXPECT_EQ(w.permissions.requests, 0);
}

}  // namespace
}  // namespace fl::testing
