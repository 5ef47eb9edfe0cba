// The product's notifications and permissions on the test desktop: the agent and its notification
// service over the session's notification server and accessibility bus, everything else simulated.

#include "sim/sim_platform.h"

#include "app/ferrowline_app.h"
#include "linux/linux_accessibility.h"
#include "linux/linux_notification_center.h"
#include "notifications/app_permission_manager.h"
#include "notifications/issue_manager.h"
#include "notifications/notification_service.h"
#include "runtime/run_loop.h"

#include <gtest/gtest.h>

#include <gio/gio.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>

namespace fl::desktop_test {
namespace {

using namespace std::chrono_literals;

// Reads the whole notification log the test server writes into a list in log order, one JSON
// object per non-empty line. Each call rereads the file from the start, so an index into the list
// keeps meaning the same entry across calls.
std::vector<nlohmann::json> recorded() {
    std::vector<nlohmann::json> out;
    std::ifstream in(std::getenv("FL_NOTIFY_LOG"));
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
}

// The first notification with that summary among those the server saw from entry `from` on (the
// log belongs to the whole session).
std::optional<nlohmann::json> recordedWithSummary(const std::string& summary, std::size_t from) {
    // Rereading on every call is what lets a waitFor poll this: a notification the server logs
    // after one check shows up on the next.
    const auto all = recorded();
    for (std::size_t i = from; i < all.size(); ++i)
        if (all[i]["summary"] == summary) return all[i];
    return std::nullopt;
}

// One call on the session bus; false when it was not answered.
bool callBus(const char* name, const char* path, const char* iface, const char* method, GVariant* params) {
    // Takes a reference to the session connection for this one call and drops it right after the
    // call returns.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return false;
    // Blocks up to 5000 ms for the reply. An error reply and a timeout both give null, so a method
    // the server rejects counts the same as one nobody answered.
    GVariant* r = g_dbus_connection_call_sync(bus, name, path, iface, method, params, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                              5000, nullptr, nullptr);
    g_object_unref(bus);
    if (!r) return false;
    // Only whether a reply came matters; its contents are dropped.
    g_variant_unref(r);
    return true;
}

// The test server answers notification `id` as the user would.
bool invoke(std::uint32_t id, const char* action) {
    // Goes through the test server's own interface rather than the standard notification one, with
    // the id the server logged and an action key, as a click on that button would.
    return callBus("org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.ferrowline.TestNotifications",
                   "Invoke", g_variant_new("(us)", id, action));
}

// Packs the list into a string array and sends it as a one-element tuple; CapabilitiesGuard sends
// an empty list the same way.
bool setServerCapabilities(const std::vector<std::string>& capabilities) {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
    for (const auto& c : capabilities) g_variant_builder_add(&list, "s", c.c_str());
    return callBus("org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.ferrowline.TestNotifications",
                   "SetCapabilities", g_variant_new("(as)", &list));
}

// Flips IsEnabled of org.a11y.Status on the accessibility bus through the standard Properties
// interface.
bool setAccessibilityEnabled(bool enabled) {
    return callBus("org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
                   g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(enabled)));
}

// Flattened key and label pairs in the order the server logs them: the default action with an
// empty label, then the two update buttons.
const nlohmann::json MODEL_UPDATE_ACTIONS = {"default", "", "APPLY_MODEL_UPDATE_ACTION", "Apply Now",
                                             "REMIND_MODEL_UPDATE_LATER_ACTION", "Remind Me in 1 Hour"};

// The product with the desktop's notification centre and accessibility; the rest simulated, with
// no backend within reach.
struct ProductOnDesktop {
    // Declaration order matters: the loop comes first because sim, notifications and app are built
    // on it.
    RunLoopExecutor loop;
    sim::SimPlatform sim{loop};
    linux_port::LinuxNotificationCenter notifications{loop};
    linux_port::LinuxAccessibility accessibility;
    CapturingConsole console;
    // Created in the constructor once the ports are set. As the last of these members it is
    // destroyed first, before the notification centre, accessibility and console it was handed.
    std::unique_ptr<FerrowlineApp> app;
    // Notifications posted before this product existed are not its own.
    std::size_t firstEntry = std::getenv("FL_NOTIFY_LOG") ? recorded().size() : 0;

    ProductOnDesktop() {
        sim.bundle.setInfo("ApiDomainUrl", SettingValue(std::string("http://127.0.0.1:9")));
        Ports ports = sim.ports();
        // The real ports go into this copy of sim.ports(), so only this app uses them and the
        // simulator keeps its own.
        ports.notifications = &notifications;
        ports.accessibility = &accessibility;
        ProductOptions options;
        options.console = &console;
        // Exiting does nothing here, so a product path that would end the process leaves the test
        // running.
        options.exitProcess = [](int) {};
        app = FerrowlineApp::create(loop, ports, std::move(options));
    }

    // Every wait in these tests turns the loop, which is what lets posted notifications, bus
    // replies and polls get processed. The tests take the result to mean done came true within the
    // limit, 15 s by default.
    bool waitFor(const std::function<bool()>& done, Duration limit = 15s) { return loop.runUntil(done, limit); }
    // Searches only from firstEntry on, so a notification with the same summary from an earlier
    // test in the session is not taken for this product's.
    std::optional<nlohmann::json> posted(const std::string& summary) { return recordedWithSummary(summary, firstEntry); }
    bool printed(const std::string& line) {
        return waitFor([&] { return console.contains(line); });
    }
    // The agent has a new model waiting and tells the user.
    void announceModelUpdate() {
        // The version "2.0" comes back in the body the tests check; the evaluation call after it
        // is what makes the agent post.
        app->agentService().setPendingModelUpdate(PendingModelUpdate{"2.0", loop.wallNow()});
        app->agentService().evaluatePendingModelUpdate();
    }
};

const char* APPLYING = "[Agent] Applying pending model update \u2014 restarting engine.";

TEST(ProductNotificationsOnDesktop, AModelUpdateCarriesItsButtonsAndApplyNowAppliesIt) {
    // Skipped without FL_NOTIFY_LOG, the file recorded() reads.
    if (!std::getenv("FL_NOTIFY_LOG")) GTEST_SKIP() << "needs the test desktop";
    ProductOnDesktop w;
    w.announceModelUpdate();
    std::optional<nlohmann::json> posted;
    // The assignment inside the predicate keeps the notification found on the last poll for the
    // checks below.
    ASSERT_TRUE(w.waitFor([&] { return (posted = w.posted("Security Update Ready")).has_value(); }));
    EXPECT_EQ((*posted)["body"], "A new security model (2.0) is ready to apply.");
    EXPECT_EQ((*posted)["actions"], MODEL_UPDATE_ACTIONS);
    // Under the desktop notification spec, urgency 2 is critical; the tip later is 1, normal.
    EXPECT_EQ((*posted)["hints"]["urgency"], 2);
    EXPECT_EQ((*posted)["hints"]["x-ferrowline-category"], "MODEL_UPDATE_CATEGORY");
    // No issue while the server advertises buttons; the test with a body-only server shows the
    // other case.
    EXPECT_TRUE(w.app->issueManager().issues().value().empty()) << "a server with buttons needs no issue";
    // Checked before Invoke, so the apply line below can only have come from the button.
    EXPECT_FALSE(w.console.contains(APPLYING));

    ASSERT_TRUE(invoke((*posted)["id"], "APPLY_MODEL_UPDATE_ACTION"));
    EXPECT_TRUE(w.printed(APPLYING));
}

TEST(ProductNotificationsOnDesktop, RemindMeLaterReachesTheAgentAndGotItOnlyPrintsTheIgnoreLine) {
    if (!std::getenv("FL_NOTIFY_LOG")) GTEST_SKIP() << "needs the test desktop";
    ProductOnDesktop w;
    int snoozes = 0;
    // Counts every snooze event for as long as watch lives.
    Subscription watch = w.app->events().subscribe(SNOOZE_PENDING_MODEL_UPDATE_EVENT, [&](const nlohmann::json&) { ++snoozes; });
    w.announceModelUpdate();
    std::optional<nlohmann::json> posted;
    ASSERT_TRUE(w.waitFor([&] { return (posted = w.posted("Security Update Ready")).has_value(); }));
    ASSERT_TRUE(invoke((*posted)["id"], "REMIND_MODEL_UPDATE_LATER_ACTION"));
    ASSERT_TRUE(w.waitFor([&] { return snoozes == 1; }));
    // Snoozing keeps the update pending and schedules a reminder rather than dropping it.
    EXPECT_TRUE(w.app->agentService().pendingModelUpdate().has_value());
    EXPECT_TRUE(w.app->agentService().hasScheduledReminder());

    (void)spawn(w.loop, w.app->notificationService().scheduleNotification(
                            "Tip", "A tip.", NotificationSound::defaultSound, NotificationCategory::defaultCategory,
                            false, "tip-1"));
    // A plain tip, posted to show the ignore path next to the update's buttons.
    std::optional<nlohmann::json> tip;
    ASSERT_TRUE(w.waitFor([&] { return (tip = w.posted("Tip")).has_value(); }));
    EXPECT_EQ((*tip)["actions"], (nlohmann::json{"default", "", "IGNORE_ACTION", "Got It"}));
    EXPECT_EQ((*tip)["hints"]["urgency"], 1);
    ASSERT_TRUE(invoke((*tip)["id"], "IGNORE_ACTION"));
    EXPECT_TRUE(w.printed("[Notification] User chose to ignore"));
    // Still one: Got It on the tip raised no second snooze and applied nothing.
    EXPECT_EQ(snoozes, 1);
    EXPECT_FALSE(w.console.contains(APPLYING));
}

// Puts the server's capabilities back for the tests that follow in this session.
struct CapabilitiesGuard {
    // Runs even when an ASSERT leaves the test early, because ASSERT returns from the test body
    // and locals are destroyed.
    ~CapabilitiesGuard() { setServerCapabilities({}); }
};

TEST(ProductNotificationsOnDesktop, AServerWithoutButtonsGetsTheTextAndTheChoiceWaitsInTheMainWindow) {
    if (!std::getenv("FL_NOTIFY_LOG")) GTEST_SKIP() << "needs the test desktop";
    // Declared before the capabilities change so the reset runs however the test ends.
    CapabilitiesGuard restore;
    // Only "body", with no "actions": the product gets text-only notifications and has to offer
    // the choice elsewhere.
    ASSERT_TRUE(setServerCapabilities({"body"}));
    ProductOnDesktop w;
    w.announceModelUpdate();
    std::vector<AppIssue> issues;
    // Waits for both the issue and the text-only notification, in either order.
    ASSERT_TRUE(w.waitFor([&] {
        issues = w.app->issueManager().issues().value();
        return !issues.empty() && w.posted("Security Update Ready").has_value();
    }));
    ASSERT_EQ(issues.size(), 1u);
    EXPECT_EQ(issues[0].actionLabel, "Apply Now");
    EXPECT_EQ(issues[0].message, "A new security model (2.0) is ready to apply.");

    // Acting on the issue applies the update as the button would, and withdraws the issue.
    EXPECT_TRUE(w.app->notificationService().handleIssueAction(issues[0]));
    EXPECT_TRUE(w.printed(APPLYING));
    EXPECT_TRUE(w.app->issueManager().issues().value().empty());
}

struct AccessibilityGuard {
    // Turns accessibility back on for later tests in the session, however this test ends.
    ~AccessibilityGuard() { setAccessibilityEnabled(true); }
};

TEST(ProductAccessibilityOnDesktop, IsEnabledTurnedOffIsSeenWithinOnePollAndStopsTheAgentWithANotice) {
    if (!std::getenv("FL_NOTIFY_LOG")) GTEST_SKIP() << "needs the test desktop";
    AccessibilityGuard restore;
    ProductOnDesktop w;
    w.sim.settings.setValue(std::string(AgentService::HAS_LAUNCHED_BEFORE_KEY), true);
    AppPermissionManager& permissions = w.app->permissionMonitor();
    ASSERT_TRUE(permissions.axGranted().value()) << "the test desktop starts with accessibility on";
    w.app->agentService().startPermissionMonitoring();
    // The main window is on screen.
    permissions.startPolling(AppPermissionManager::WINDOW_SHOWN_INTERVAL);
    // Runs what is queued now, so monitoring and polling are set up before accessibility is
    // switched off.
    w.loop.runReady();

    ASSERT_TRUE(setAccessibilityEnabled(false));
    // Taken right after the bus call returns, so seenAfter runs from the change to the product
    // noticing it.
    const TimePoint off = MonoClock::now();
    ASSERT_TRUE(w.waitFor([&] { return !permissions.axGranted().value(); }));
    const auto seenAfter = std::chrono::duration_cast<std::chrono::milliseconds>(MonoClock::now() - off);
    // Printed for the log only; the check is the next line.
    std::cout << "accessibility off seen after " << seenAfter.count() << " ms (poll every 1000 ms)" << std::endl;
    // One 1 s poll plus the port's short trust cache, with room for a busy host, and still well
    // short of the 5 s the closed window would give.
    EXPECT_LT(seenAfter, 4s);

    // Matched with its surrounding quotes and exact escapes.
    EXPECT_TRUE(w.printed("\"\u26A0\uFE0F Accessibility Permission revoked\""));
    EXPECT_TRUE(w.waitFor([&] { return w.app->agentService().state().value() == AgentState::accessibilityOff; }));
    std::optional<nlohmann::json> notice;
    ASSERT_TRUE(w.waitFor([&] { return (notice = w.posted("Ferrowline Agent Stopped")).has_value(); }));
    // Compared byte for byte, trailing space included.
    EXPECT_EQ((*notice)["body"], "Accessbility permissions have been diabled. Please enable them to continue. ");
    EXPECT_EQ((*notice)["actions"],
              (nlohmann::json{"default", "", "OPEN_PRIVACY_SETTINGS_ACTION", "Open Settings", "IGNORE_ACTION", "Ignore"}));

    ASSERT_TRUE(invoke((*notice)["id"], "OPEN_PRIVACY_SETTINGS_ACTION"));
    // Open Settings opens exactly one pane in the simulated settings, the accessibility one.
    EXPECT_TRUE(w.waitFor([&] { return !w.sim.settingsPanes.opened().empty(); }));
    EXPECT_EQ(w.sim.settingsPanes.opened(), std::vector<SettingsPane>{SettingsPane::accessibility});
}

// Run on a private bus that has no notification server (see CMakeLists.txt).
TEST(ProductWithoutNotificationServer, NotificationsCountAsDeniedWithTheirConsequences) {
    if (!std::getenv("FL_NO_NOTIFICATION_SERVER")) GTEST_SKIP() << "needs a bus without a notification server";
    ProductOnDesktop w;
    AppPermissionManager& permissions = w.app->permissionMonitor();
    // With no server on the bus, the permission check settles on denied; the test waits for that
    // before monitoring starts.
    ASSERT_TRUE(w.waitFor([&] { return permissions.notificationStatus().value() == NotificationAuthorizationStatus::denied; }));
    w.app->agentService().startPermissionMonitoring();
    EXPECT_TRUE(w.waitFor([&] {
        return w.app->agentService().notificationState().value() == NotificationAuthorizationStatus::denied;
    }));

    (void)spawn(w.loop, w.app->notificationService().scheduleNotification(
                            "Ferrowline", "A notice.", NotificationSound::defaultSound,
                            NotificationCategory::defaultCategory, false, "n-1"));
    // Scheduling while denied only prints this line.
    EXPECT_TRUE(w.printed("\U0001F7E1 Notifications not authorized"));

    // Asking again cannot help: the settings open instead.
    (void)spawn(w.loop, permissions.requestNotificationPermission());
    // Requesting permission opens the notifications pane in the simulated settings.
    EXPECT_TRUE(w.waitFor([&] { return !w.sim.settingsPanes.opened().empty(); }));
    EXPECT_EQ(w.sim.settingsPanes.opened(), std::vector<SettingsPane>{SettingsPane::notifications});
}

}  // namespace
}  // namespace fl::desktop_test
