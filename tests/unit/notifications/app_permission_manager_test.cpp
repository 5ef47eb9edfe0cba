/*
 * Tests the permission manager against a simulated platform. The fixture builds one manager on the
 * shared executor and records every accessibility-trust value it publishes after construction.
 * Trust is read once at construction and afterwards only by the timer that startPolling sets up.
 * Notification status is read on the executor and changed through requestNotificationPermission,
 * which asks, opens a settings pane or falls back to a help page.
 */
#include "notifications/app_permission_manager.h"
#include "notifications_world.h"

#include <gtest/gtest.h>

namespace fl::test {
namespace {

using namespace std::chrono_literals;

class AppPermissionManagerTest : public ::testing::Test, protected NotificationsWorld {
protected:
    AppPermissionManagerTest() {
        // Drains the executor so the initial value is delivered, then clears it, so published
        // holds only later changes.
        watch = permissions.axGranted().subscribe([this](const bool& v) { published.push_back(v); });
        ex.runUntilIdle();
        published.clear();
    }

    AppPermissionManager permissions{
        AppPermissionManagerDeps{ex, platform.accessibility, platform.notifications, opener, console}};
    std::vector<bool> published;
    // Declared last so it is destroyed first, before the vector its callback appends to.
    Subscription watch;
};

TEST_F(AppPermissionManagerTest, StartsFromTheCurrentTrustAndReadsTheNotificationStatusInTheBackground) {
    // A separate executor and platform keep this manager's background read off the fixture's
    // executor, so the state before and after ex2 runs can be told apart.
    VirtualExecutor ex2;
    sim::SimPlatform other(ex2);
    other.accessibility.setTrusted(false);
    other.notifications.setAuthorizationStatus(NotificationAuthorizationStatus::denied);
    SettingsOpener otherOpener(&other.settingsPanes, other.workspace, SERVER);
    AppPermissionManager fresh(AppPermissionManagerDeps{ex2, other.accessibility, other.notifications, otherOpener, console});
    // Trust is read synchronously at construction, while notification status stays notDetermined
    // until ex2 runs.
    EXPECT_FALSE(fresh.axGranted().value());
    EXPECT_EQ(fresh.notificationStatus().value(), NotificationAuthorizationStatus::notDetermined);
    ex2.runUntilIdle();
    EXPECT_EQ(fresh.notificationStatus().value(), NotificationAuthorizationStatus::denied);
}

TEST_F(AppPermissionManagerTest, WithoutTheMainWindowEverShownNothingPolls) {
    platform.accessibility.setTrusted(false);
    ex.advance(60s);
    EXPECT_TRUE(published.empty());
    EXPECT_TRUE(permissions.axGranted().value());
    // Polling starts only through startPolling, so no timer exists and the revoked trust goes
    // unseen.
    EXPECT_FALSE(permissions.pollInterval());
}

TEST_F(AppPermissionManagerTest, ARevocationIsSeenWithinOneIntervalThatFollowsTheMainWindow) {
    permissions.startPolling(AppPermissionManager::WINDOW_SHOWN_INTERVAL);
    EXPECT_TRUE(console.contains("\U0001F575\uFE0F Permission polling adapted: 1.0s interval"));

    platform.accessibility.setTrusted(false);
    // WINDOW_SHOWN_INTERVAL is 1.0 s. At 999 ms the old value still holds, and the tick at 1000 ms
    // reads the revocation.
    ex.advance(999ms);
    EXPECT_TRUE(permissions.axGranted().value()) << "seen before the tick";
    ex.advance(1ms);
    EXPECT_FALSE(permissions.axGranted().value());

    // The window closes: one read at once, then every 5 s; the 1 s timer is gone.
    platform.accessibility.setTrusted(true);
    // Restarting replaces the 1 s timer with a 5 s one and reads at once, so the next revocation
    // is only seen at 5000 ms.
    permissions.startPolling(AppPermissionManager::WINDOW_HIDDEN_INTERVAL);
    EXPECT_TRUE(console.contains("\U0001F575\uFE0F Permission polling adapted: 5.0s interval"));
    EXPECT_TRUE(permissions.axGranted().value()) << "the restart reads at once";
    platform.accessibility.setTrusted(false);
    ex.advance(4999ms);
    EXPECT_TRUE(permissions.axGranted().value()) << "an old 1 s timer still runs";
    ex.advance(1ms);
    EXPECT_FALSE(permissions.axGranted().value());
    ex.runUntilIdle();
    // false for the first revocation, true from the read at the restart, false for the second
    // revocation.
    EXPECT_EQ(published, (std::vector<bool>{false, true, false}));
}

TEST_F(AppPermissionManagerTest, AnUnchangedTrustPublishesNothing) {
    permissions.startPolling(1s);
    ex.advance(10s);
    ex.runUntilIdle();
    // Only changes are published, so ten ticks with the same trust publish nothing.
    EXPECT_TRUE(published.empty());
}

TEST_F(AppPermissionManagerTest, RequestingNotificationsAsksWhenUndecidedAndPublishesTheAnswer) {
    // The status is undecided here, so the request asks the platform once and publishes the
    // answer.
    platform.notifications.setRequestAnswer(true);
    run(permissions.requestNotificationPermission());
    EXPECT_EQ(platform.notifications.authorizationRequestCount(), 1);
    EXPECT_EQ(permissions.notificationStatus().value(), NotificationAuthorizationStatus::authorized);
    EXPECT_TRUE(platform.settingsPanes.opened().empty());
}

TEST_F(AppPermissionManagerTest, RequestingNotificationsWhenDeniedOpensTheSettingsAndNeverAsks) {
    platform.notifications.setAuthorizationStatus(NotificationAuthorizationStatus::denied);
    run(permissions.requestNotificationPermission());
    EXPECT_EQ(platform.notifications.authorizationRequestCount(), 0);
    EXPECT_EQ(platform.settingsPanes.opened(), std::vector<SettingsPane>{SettingsPane::notifications});

    // A desktop without a settings page we know gets the server's help page.
    platform.settingsPanes.setAvailable(false);
    run(permissions.requestNotificationPermission());
    EXPECT_EQ(openedURLs(), std::vector<std::string>{"http://127.0.0.1:8787/help/notifications"});
}

TEST_F(AppPermissionManagerTest, RequestingAccessibilityShowsThePromptOnlyWhenNotTrusted) {
    permissions.requestAccessibility();
    EXPECT_TRUE(console.contains("\u2705 Accessibility permission already granted"));
    EXPECT_EQ(platform.accessibility.promptCount(), 0);

    platform.accessibility.setTrusted(false);
    permissions.startPolling(1s);
    platform.accessibility.setPromptGrants(true);
    permissions.requestAccessibility();
    EXPECT_TRUE(console.contains("\U0001F7E1 Accessibility permission prompt requested"));
    EXPECT_EQ(platform.accessibility.promptCount(), 1);
    // The prompt grants trust, but the manager only learns of it at the next 1 s poll.
    EXPECT_FALSE(permissions.axGranted().value()) << "the answer is left to the next poll";
    ex.advance(1s);
    EXPECT_TRUE(permissions.axGranted().value());
}

}  // namespace
}  // namespace fl::test
