/*
 * Tests NotificationService against the simulated notification centre in NotificationsWorld. The
 * fixture wires the service to the world's centre, events, workspace, settings opener, issue
 * manager and console. It posts through scheduleNotification run to completion on the virtual
 * executor, then inspects what the centre recorded and what was printed, posted as an event or
 * raised as an issue. Time moves only through ex.advance, so the half-second delivery delay can be
 * checked to the millisecond. Answers come back through the centre's respond, or directly through
 * handleResponse and handleIssueAction.
 */
#include "notifications/notification_service.h"
#include "notifications_world.h"

#include <gtest/gtest.h>

namespace fl::test {
namespace {

using namespace std::chrono_literals;

// Counts installExtension calls so a test can see that the install button reached the installer.
class RecordingInstaller : public ExtensionInstalling {
public:
    void installExtension() override { ++installs; }
    int installs = 0;
};

class NotificationServiceTest : public ::testing::Test, protected NotificationsWorld {
protected:
    // The installer is attached before any test body runs, so every response in every test can
    // reach it.
    NotificationServiceTest() { service.setExtensionInstaller(&installer); }

    // The default title and body are the texts checked by the first-post and button-less tests.
    // run drives the task until the executor is idle, so the permission check and the add have
    // both happened when post returns.
    void post(NotificationCategory category, bool timeSensitive, std::string identifier,
              std::string title = "Security Update Ready", std::string body = "A new security model (2.0) is ready.") {
        run(service.scheduleNotification(std::move(title), std::move(body), NotificationSound::defaultSound, category,
                                         timeSensitive, std::move(identifier)));
    }

    // Refers into the world's simulated platform, so a test can set authorization answers and read
    // back requests, deliveries and categories.
    sim::SimNotificationCenter& center = platform.notifications;
    RecordingInstaller installer;
    // Built from members of the NotificationsWorld base, which are constructed before this member.
    NotificationService service{NotificationServiceDeps{center, events, platform.workspace, opener, issues, console}};
};

TEST_F(NotificationServiceTest, InstallsExactlyTheFourCategoriesWithTheirButtonsInOrder) {
    const std::vector<NotificationCategorySpec> expected = {
        {"PRIVACY_PERMISSION_CATEGORY",
         {{"OPEN_PRIVACY_SETTINGS_ACTION", "Open Settings", true}, {"IGNORE_ACTION", "Ignore", false}}},
        {"MODEL_UPDATE_CATEGORY",
         {{"APPLY_MODEL_UPDATE_ACTION", "Apply Now", true},
          {"REMIND_MODEL_UPDATE_LATER_ACTION", "Remind Me in 1 Hour", false}}},
        {"INSTALL_BROWSER_EXTENSION_CATEGORY", {{"INSTALL_BROWSER_EXTESNION", "Install now", true}}},
        {"DEFAULT_CATEGORY", {{"IGNORE_ACTION", "Got It", false}}},
    };
    // Constructing the service is enough to install the categories; no post is needed. Vector
    // equality also fixes the category order and the button order within each category.
    EXPECT_EQ(center.categories(), expected);
}

TEST_F(NotificationServiceTest, TheFirstPostAsksForPermissionAndPostsHalfASecondLaterWhenGranted) {
    // Grants permission when the service asks, so the first post triggers exactly one
    // authorization request.
    center.setRequestAnswer(true);
    post(NotificationCategory::modelUpdate, true, "id-1");
    EXPECT_EQ(center.authorizationRequestCount(), 1);
    ASSERT_EQ(center.added().size(), 1u);
    const NotificationRequest request = center.added()[0];
    EXPECT_EQ(request.identifier, "id-1");
    EXPECT_EQ(request.title, "Security Update Ready");
    EXPECT_EQ(request.body, "A new security model (2.0) is ready.");
    EXPECT_TRUE(request.defaultSound);

    // The request was added with its delay but has not been delivered: delivery waits on the
    // virtual clock.
    EXPECT_TRUE(center.delivered().empty());
    // 499 ms is one short of the 500 ms delay, and the extra 1 ms below reaches it exactly.
    ex.advance(499ms);
    EXPECT_TRUE(center.delivered().empty()) << "delivered before the half second";
    ex.advance(1ms);
    ASSERT_EQ(center.delivered().size(), 1u);

    // Asked once: later posts go straight out.
    post(NotificationCategory::defaultCategory, false, "id-2");
    // Once permission has been granted, the second post adds its request without asking again.
    EXPECT_EQ(center.authorizationRequestCount(), 1);
    EXPECT_EQ(center.added().size(), 2u);
}

TEST_F(NotificationServiceTest, EachCategoryAndUrgencyReachesTheRequest) {
    // Already authorized, so no post in this test should trigger a request.
    center.setAuthorizationStatus(NotificationAuthorizationStatus::authorized);
    struct Case {
        NotificationCategory category;
        bool timeSensitive;
        const char* identifier;
        NotificationInterruptionLevel level;
    };
    const Case cases[] = {
        {NotificationCategory::defaultCategory, false, "DEFAULT_CATEGORY", NotificationInterruptionLevel::active},
        {NotificationCategory::privacyPermission, true, "PRIVACY_PERMISSION_CATEGORY",
         NotificationInterruptionLevel::timeSensitive},
        {NotificationCategory::modelUpdate, true, "MODEL_UPDATE_CATEGORY", NotificationInterruptionLevel::timeSensitive},
        {NotificationCategory::installBrowserExtension, false, "INSTALL_BROWSER_EXTENSION_CATEGORY",
         NotificationInterruptionLevel::active},
    };
    // Each identifier is also the category name, so the SCOPED_TRACE below shows which category
    // failed. The time-sensitive flag alone decides the interruption level.
    for (const auto& c : cases) post(c.category, c.timeSensitive, c.identifier);
    ASSERT_EQ(center.added().size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].identifier);
        EXPECT_EQ(center.added()[i].categoryIdentifier, cases[i].identifier);
        EXPECT_EQ(center.added()[i].interruptionLevel, cases[i].level);
        // Every category and every urgency gets the same 500 ms delay.
        EXPECT_EQ(center.added()[i].delay, 500ms);
    }
    EXPECT_EQ(center.authorizationRequestCount(), 0) << "an authorised centre is not asked again";
}

// Each case builds a fresh world and service, so one case's authorization state and console lines
// cannot leak into the next.
TEST_F(NotificationServiceTest, WithoutPermissionNothingIsPostedAndEachAttemptSaysSo) {
    struct Case {
        const char* name;
        NotificationAuthorizationStatus status;
        bool grant;
        std::optional<std::string> requestError;
        std::vector<std::string> lines;
    };
    // A failed request prints its error before the not-authorized line. Denied and ephemeral
    // statuses are refused even though a request would be granted.
    const Case cases[] = {
        {"refused when asked", NotificationAuthorizationStatus::notDetermined, false, std::nullopt,
         {"\U0001F7E1 Notifications not authorized"}},
        {"the request fails", NotificationAuthorizationStatus::notDetermined, true, "no server",
         {"\u274C Notification permission error: no server", "\U0001F7E1 Notifications not authorized"}},
        {"denied before", NotificationAuthorizationStatus::denied, true, std::nullopt,
         {"\U0001F7E1 Notifications not authorized"}},
        {"ephemeral", NotificationAuthorizationStatus::ephemeral, true, std::nullopt,
         {"\U0001F7E1 Notifications not authorized"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NotificationsWorld world;
        NotificationService fresh(NotificationServiceDeps{world.platform.notifications, world.events,
                                                          world.platform.workspace, world.opener, world.issues,
                                                          world.console});
        world.platform.notifications.setAuthorizationStatus(c.status);
        world.platform.notifications.setRequestAnswer(c.grant, c.requestError);
        world.run(fresh.scheduleNotification("t", "b", NotificationSound::defaultSound,
                                             NotificationCategory::defaultCategory, false, "x"));
        // A full second passes the delay, so a request added late would still show up in added().
        world.ex.advance(1s);
        EXPECT_TRUE(world.platform.notifications.added().empty());
        EXPECT_EQ(world.console.lines(), c.lines);
    }
}

// With the request refused, each post prints the refusal again, but the centre is asked only the
// first time.
TEST_F(NotificationServiceTest, ARefusalIsPrintedOnEveryPost) {
    center.setRequestAnswer(false);
    post(NotificationCategory::defaultCategory, false, "a");
    post(NotificationCategory::defaultCategory, false, "b");
    EXPECT_EQ(console.count("\U0001F7E1 Notifications not authorized"), 2u);
    EXPECT_EQ(center.authorizationRequestCount(), 1) << "a refusal is not asked again";
    EXPECT_TRUE(center.added().empty());
}

TEST_F(NotificationServiceTest, AFailedPostIsPrintedAndTwoEqualTitlesBothAppear) {
    center.setAuthorizationStatus(NotificationAuthorizationStatus::authorized);
    // failNextAdd makes only the next add fail, so the two posts after it succeed.
    center.failNextAdd("queue full");
    post(NotificationCategory::defaultCategory, false, "a");
    EXPECT_TRUE(console.contains("\u274C Failed to schedule notification: queue full"));

    // Same title, different identifiers and bodies: both are delivered, in posting order, so
    // nothing is merged by title.
    post(NotificationCategory::defaultCategory, false, "b", "Ferrowline", "one");
    post(NotificationCategory::defaultCategory, false, "c", "Ferrowline", "two");
    ex.advance(1s);
    ASSERT_EQ(center.delivered().size(), 2u);
    EXPECT_EQ(center.delivered()[0].identifier, "b");
    EXPECT_EQ(center.delivered()[1].identifier, "c");
}

// Goes through every button of every category plus the default and dismiss actions, and each
// response is reported as completed to the centre.
TEST_F(NotificationServiceTest, EveryAnswerDoesItsActionAndCompletes) {
    center.setAuthorizationStatus(NotificationAuthorizationStatus::authorized);
    bool activated = false;
    service.setOnActivate([&] { activated = true; });
    post(NotificationCategory::modelUpdate, true, "n");
    ex.advance(1s);

    // The two model-update buttons become named app events, posted in the order they were
    // answered.
    ASSERT_TRUE(center.respond("n", "APPLY_MODEL_UPDATE_ACTION"));
    ASSERT_TRUE(center.respond("n", "REMIND_MODEL_UPDATE_LATER_ACTION"));
    ex.runUntilIdle();
    EXPECT_EQ(events.posted, (std::vector<std::string>{"applyPendingModelUpdate", "snoozePendingModelUpdate"}));

    ASSERT_TRUE(center.respond("n", "OPEN_PRIVACY_SETTINGS_ACTION"));
    ASSERT_TRUE(center.respond("n", "INSTALL_BROWSER_EXTESNION"));
    ASSERT_TRUE(center.respond("n", "IGNORE_ACTION"));
    ex.runUntilIdle();
    // Open Settings opens the accessibility pane, Install reaches the installer once, and Ignore
    // only prints. None of these buttons brings the app forward.
    EXPECT_EQ(platform.settingsPanes.opened(), std::vector<SettingsPane>{SettingsPane::accessibility});
    EXPECT_EQ(installer.installs, 1);
    EXPECT_TRUE(console.contains("[Notification] User chose to ignore"));
    EXPECT_TRUE(platform.workspace.activations().empty());

    // Only the default action, clicking the notification itself, activates the app (self, ignoring
    // other apps) and runs the onActivate callback.
    ASSERT_TRUE(center.respond("n", NotificationResponse::DEFAULT_ACTION));
    ex.runUntilIdle();
    ASSERT_EQ(platform.workspace.activations().size(), 1u);
    EXPECT_TRUE(platform.workspace.activations()[0].self);
    EXPECT_TRUE(platform.workspace.activations()[0].ignoringOtherApps);
    EXPECT_TRUE(activated);

    // A dismissal does nothing at all.
    const auto linesBefore = console.lines();
    ASSERT_TRUE(center.respond("n", NotificationResponse::DISMISS_ACTION));
    ex.runUntilIdle();
    EXPECT_EQ(console.lines(), linesBefore);
    EXPECT_EQ(events.posted.size(), 2u);
    EXPECT_EQ(platform.workspace.activations().size(), 1u);
    // Seven responses, the dismissal included, were all completed.
    EXPECT_EQ(center.completedResponses(), 7);
}

// handleResponse is called directly, with no notification posted. Because no settings pane is
// available, the opener falls back to the server's base URL with "/help/accessibility" appended.
TEST_F(NotificationServiceTest, OpenSettingsFallsBackToTheServersHelpPageOnAnUnknownDesktop) {
    platform.settingsPanes.setAvailable(false);
    service.handleResponse("OPEN_PRIVACY_SETTINGS_ACTION");
    EXPECT_EQ(openedURLs(), std::vector<std::string>{"http://127.0.0.1:8787/help/accessibility"});
}

// The centre shows no buttons, so every text is still added. Only the model-update and privacy
// posts raise an issue, under "ferrowline.notification_choice." plus the category. Each issue
// carries the title, the body and the label of the category's first button. The default category
// raises none.
TEST_F(NotificationServiceTest, AServerWithoutButtonsGetsTheTextAndTheChoiceWaitsInTheMainWindow) {
    center.setAuthorizationStatus(NotificationAuthorizationStatus::authorized);
    center.setShowsActions(false);
    post(NotificationCategory::modelUpdate, true, "m");
    post(NotificationCategory::defaultCategory, false, "d", "Ferrowline", "Model files missing — attempting recovery.");
    post(NotificationCategory::privacyPermission, true, "p", "Ferrowline Agent Stopped", "Accessibility is off.");
    EXPECT_EQ(center.added().size(), 3u) << "the text still goes out";

    const std::vector<AppIssue> expected = {
        {"ferrowline.notification_choice.model_update", std::string("Security Update Ready"),
         "A new security model (2.0) is ready.", AppIssueSeverity::warning, std::string("Apply Now")},
        {"ferrowline.notification_choice.privacy_permission", std::string("Ferrowline Agent Stopped"),
         "Accessibility is off.", AppIssueSeverity::warning, std::string("Open Settings")},
    };
    // The issues appear in the order the notifications were posted.
    EXPECT_EQ(issues.issues().value(), expected);

    // handleIssueAction does what the matching button would do and returns true. After both calls
    // the issue list is empty, so each handled choice is removed.
    EXPECT_TRUE(service.handleIssueAction(expected[0]));
    EXPECT_EQ(events.posted, std::vector<std::string>{"applyPendingModelUpdate"});
    EXPECT_TRUE(service.handleIssueAction(expected[1]));
    EXPECT_EQ(platform.settingsPanes.opened(), std::vector<SettingsPane>{SettingsPane::accessibility});
    EXPECT_TRUE(issues.issues().value().empty());
    // Returns false for an issue id outside the notification-choice ids.
    EXPECT_FALSE(service.handleIssueAction(AppIssue{"ferrowline.chrome_extension_missing"}));
}

// With buttons shown, the choice stays on the notification and no issue is raised.
TEST_F(NotificationServiceTest, AServerWithButtonsRaisesNoIssue) {
    center.setAuthorizationStatus(NotificationAuthorizationStatus::authorized);
    post(NotificationCategory::modelUpdate, true, "m");
    EXPECT_TRUE(issues.issues().value().empty());
}

TEST_F(NotificationServiceTest, ANotificationArrivingWhileTheAgentIsInFrontShowsAsBannerInTheListWithSound) {
    center.setAuthorizationStatus(NotificationAuthorizationStatus::authorized);
    // Puts the agent's own app in front before the notification arrives.
    platform.workspace.activateSelf(false);
    post(NotificationCategory::defaultCategory, false, "f");
    ex.advance(1s);
    ASSERT_EQ(center.presentations().size(), 1u);
    // The presentation recorded for the foreground case has its first three flags set and the last
    // clear.
    EXPECT_EQ(center.presentations()[0].second, (NotificationPresentation{true, true, true, false}));
}

}  // namespace
}  // namespace fl::test
