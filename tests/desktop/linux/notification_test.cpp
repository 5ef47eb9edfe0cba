#include "linux/linux_notification_center.h"
#include "runtime/async.h"
#include "runtime/run_loop.h"

#include <gtest/gtest.h>

#include <gio/gio.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

namespace fl::desktop_test {
namespace {

using namespace linux_port;

class RecordingDelegate : public NotificationCenterDelegate {
public:
    NotificationPresentation willPresent(const NotificationRequest&) override { return {}; }
    void didReceive(const NotificationResponse& r, std::function<void()> completion) override {
        responses.push_back(r);
        completion();
    }
    std::vector<NotificationResponse> responses;
};

template <typename T>
T run(RunLoopExecutor& loop, Task<T> task) {
    auto h = spawn(loop, std::move(task));
    EXPECT_TRUE(loop.runUntil([&] { return h.done(); }, std::chrono::seconds(5)));
    return h.get();
}

std::vector<nlohmann::json> recorded() {
    std::vector<nlohmann::json> out;
    std::ifstream in(std::getenv("FL_NOTIFY_LOG"));
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
}

// Asks the test server to answer notification `id` with `action`.
void invoke(std::uint32_t id, const char* action) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(bus, nullptr);
    GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                              "org.ferrowline.TestNotifications", "Invoke",
                                              g_variant_new("(us)", id, action), nullptr, G_DBUS_CALL_FLAGS_NONE, 2000,
                                              nullptr, nullptr);
    ASSERT_NE(r, nullptr);
    g_variant_unref(r);
    g_object_unref(bus);
}

// The test server: the user closes notification `id`.
void close(std::uint32_t id) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(bus, nullptr);
    GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                              "org.ferrowline.TestNotifications", "Close", g_variant_new("(u)", id),
                                              nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    ASSERT_NE(r, nullptr);
    g_variant_unref(r);
    g_object_unref(bus);
}

// What the test server answers to GetCapabilities (empty: its default, with "actions").
void setCapabilities(const std::vector<std::string>& capabilities) {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
    for (const auto& c : capabilities) g_variant_builder_add(&list, "s", c.c_str());
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(bus, nullptr);
    GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                              "org.ferrowline.TestNotifications", "SetCapabilities",
                                              g_variant_new("(as)", &list), nullptr, G_DBUS_CALL_FLAGS_NONE, 2000,
                                              nullptr, nullptr);
    ASSERT_NE(r, nullptr);
    g_variant_unref(r);
    g_object_unref(bus);
}

const std::vector<NotificationCategorySpec> CATEGORIES = {
    {"MODEL_CATEGORY", {{"APPLY", "Apply Now", true}, {"LATER", "Remind Me Later", false}}},
    {"DEFAULT_CATEGORY", {{"IGNORE", "Got It", false}}},
};

TEST(NotificationsOnDesktop, ARequestWithActionsArrivesAndAnswersComeBack) {
    if (!std::getenv("FL_NOTIFY_LOG")) GTEST_SKIP() << "needs the test desktop";
    RunLoopExecutor loop;
    LinuxNotificationCenter center(loop);
    RecordingDelegate delegate;
    center.setDelegate(&delegate);
    center.setCategories(CATEGORIES);

    EXPECT_EQ(run(loop, center.authorizationStatus()), NotificationAuthorizationStatus::authorized);
    EXPECT_TRUE(run(loop, center.requestAuthorization({})).granted);

    NotificationRequest request{"n-1", "Model ready", "A new model is ready.", true, "MODEL_CATEGORY",
                                NotificationInterruptionLevel::timeSensitive, std::chrono::milliseconds(100)};
    EXPECT_EQ(run(loop, center.add(request)), std::nullopt);
    auto seen = recorded();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["summary"], "Model ready");
    EXPECT_EQ(seen[0]["body"], "A new model is ready.");
    EXPECT_EQ(seen[0]["actions"],
              nlohmann::json::array({"default", "", "APPLY", "Apply Now", "LATER", "Remind Me Later"}));
    EXPECT_EQ(seen[0]["hints"]["urgency"], 2);
    const std::uint32_t id = seen[0]["id"];

    invoke(id, "APPLY");
    ASSERT_TRUE(loop.runUntil([&] { return delegate.responses.size() == 1; }, std::chrono::seconds(5)));
    EXPECT_EQ(delegate.responses[0], (NotificationResponse{"n-1", "MODEL_CATEGORY", "APPLY"}));

    NotificationRequest second{"n-2", "Tip", "Body", true, "DEFAULT_CATEGORY", NotificationInterruptionLevel::active, {}};
    EXPECT_EQ(run(loop, center.add(second)), std::nullopt);
    const std::uint32_t id2 = recorded().at(1)["id"];
    invoke(id2, "default");
    ASSERT_TRUE(loop.runUntil([&] { return delegate.responses.size() == 2; }, std::chrono::seconds(5)));
    EXPECT_EQ(delegate.responses[1].notificationIdentifier, "n-2");
    EXPECT_EQ(delegate.responses[1].actionIdentifier, NotificationResponse::DEFAULT_ACTION);

    // The user closing a notification is a dismissal; the close that follows an action is not.
    NotificationRequest third{"n-3", "Closed", "Body", true, "DEFAULT_CATEGORY", NotificationInterruptionLevel::active, {}};
    EXPECT_EQ(run(loop, center.add(third)), std::nullopt);
    const std::uint32_t id3 = recorded().at(2)["id"];
    close(id3);
    ASSERT_TRUE(loop.runUntil([&] { return delegate.responses.size() >= 3; }, std::chrono::seconds(5)));
    EXPECT_EQ(delegate.responses.size(), 3u);
    EXPECT_EQ(delegate.responses[2], (NotificationResponse{"n-3", "DEFAULT_CATEGORY", NotificationResponse::DISMISS_ACTION}));
}

TEST(NotificationsOnDesktop, TheServersActionsCapabilityDecidesWhetherButtonsShow) {
    if (!std::getenv("FL_NOTIFY_LOG")) GTEST_SKIP() << "needs the test desktop";
    RunLoopExecutor loop;
    LinuxNotificationCenter center(loop);
    EXPECT_TRUE(run(loop, center.showsActions()));
    setCapabilities({"body"});
    EXPECT_FALSE(run(loop, center.showsActions()));
    setCapabilities({});
    EXPECT_TRUE(run(loop, center.showsActions()));
}

TEST(NotificationsWithoutServer, NothingIsAuthorisedAndAddFails) {
    if (!std::getenv("FL_KEYCHAIN_NO_SERVICE")) GTEST_SKIP() << "needs a bus without a notification server";
    RunLoopExecutor loop;
    LinuxNotificationCenter center(loop);
    EXPECT_EQ(run(loop, center.authorizationStatus()), NotificationAuthorizationStatus::denied);
    EXPECT_FALSE(run(loop, center.requestAuthorization({})).granted);
    EXPECT_NE(run(loop, center.add({"x", "t", "b", true, "DEFAULT_CATEGORY", {}, {}})), std::nullopt);
    EXPECT_FALSE(run(loop, center.showsActions()));
}

}  // namespace
}  // namespace fl::desktop_test
