/*
 * Checks three pure translations the Linux port relies on. Errors from libsecret, GIO and D-Bus
 * become keychain status codes. Notification categories become a freedesktop action list and
 * urgency. A desktop name plus a settings pane becomes the commands that can open that pane. Each
 * test walks a table of cases and compares results exactly, with SCOPED_TRACE labelling a failing
 * case.
 */
#include "linux/notification_mapping.h"
#include "linux/linux_settings_panes.h"
#include "linux/secret_status.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>

namespace fl::linux_port {
namespace {

namespace ks = keychain_status;

TEST(SecretStatus, SecretServiceFailuresMapOntoKeychainStatuses) {
    // The domain says which error enum the code belongs to. The remote field carries the D-Bus
    // error name, and for G_IO_ERROR_DBUS_ERROR it alone decides between INTERACTION_NOT_ALLOWED
    // (IsLocked) and NOT_AVAILABLE.
    struct Case {
        SecretErrorDomain domain;
        int code;
        const char* remote;
        KeychainStatus expected;
    };
    // The codes come from the libraries' own headers, so a wrong number in the mapping shows here.
    const Case cases[] = {
        {SecretErrorDomain::none, 0, "", ks::SUCCESS},
        {SecretErrorDomain::secret, static_cast<int>(SECRET_ERROR_IS_LOCKED), "", ks::INTERACTION_NOT_ALLOWED},
        {SecretErrorDomain::secret, static_cast<int>(SECRET_ERROR_NO_SUCH_OBJECT), "", ks::ITEM_NOT_FOUND},
        {SecretErrorDomain::secret, static_cast<int>(SECRET_ERROR_ALREADY_EXISTS), "", ks::DUPLICATE_ITEM},
        {SecretErrorDomain::secret, static_cast<int>(SECRET_ERROR_PROTOCOL), "", ks::NOT_AVAILABLE},
        {SecretErrorDomain::io, static_cast<int>(G_IO_ERROR_CANCELLED), "", ks::NOT_AVAILABLE},  // our time-out
        {SecretErrorDomain::io, static_cast<int>(G_IO_ERROR_TIMED_OUT), "", ks::NOT_AVAILABLE},
        {SecretErrorDomain::io, static_cast<int>(G_IO_ERROR_DBUS_ERROR), "org.freedesktop.Secret.Error.IsLocked",
         ks::INTERACTION_NOT_ALLOWED},
        {SecretErrorDomain::io, static_cast<int>(G_IO_ERROR_DBUS_ERROR), "org.freedesktop.DBus.Error.Failed",
         ks::NOT_AVAILABLE},
        {SecretErrorDomain::io, static_cast<int>(G_IO_ERROR_PERMISSION_DENIED), "", ks::NOT_AVAILABLE},
        {SecretErrorDomain::dbus, static_cast<int>(G_DBUS_ERROR_SERVICE_UNKNOWN),
         "org.freedesktop.DBus.Error.ServiceUnknown", ks::NOT_AVAILABLE},
        {SecretErrorDomain::dbus, static_cast<int>(G_DBUS_ERROR_ACCESS_DENIED), "org.freedesktop.DBus.Error.AccessDenied",
         ks::AUTH_FAILED},
        {SecretErrorDomain::other, 1, "", ks::NOT_AVAILABLE},
    };
    // Apart from the success, locked, missing, duplicate and access-denied rows, every failure in
    // this table maps to NOT_AVAILABLE. That includes time-outs, permission denied, an unknown
    // service and an unknown domain.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.remote);
        EXPECT_EQ(keychainStatusForError(c.domain, c.code, c.remote), c.expected);
    }
    // A known status has a message text, while an unmapped code such as 12345 has none.
    EXPECT_TRUE(keychainStatusMessage(ks::NOT_AVAILABLE).has_value());
    EXPECT_FALSE(keychainStatusMessage(12345).has_value());
}

TEST(NotificationMapping, CategoriesBecomeActionListsWithTheBodyClickFirst) {
    // Each action is an id, a label and a flag; the flag does not show up in the produced action
    // list.
    std::vector<NotificationCategorySpec> categories = {
        {"A", {{"APPLY", "Apply Now", true}, {"LATER", "Later", false}}},
        {"B", {{"IGNORE", "Got It", false}}},
    };
    // The list alternates id and label and starts with the body-click action, default, with an
    // empty label. An unknown category still gets that first pair.
    EXPECT_EQ(freedesktopActions(categories, "A"),
              (std::vector<std::string>{"default", "", "APPLY", "Apply Now", "LATER", "Later"}));
    EXPECT_EQ(freedesktopActions(categories, "B"), (std::vector<std::string>{"default", "", "IGNORE", "Got It"}));
    EXPECT_EQ(freedesktopActions(categories, "unknown"), (std::vector<std::string>{"default", ""}));

    // A body click comes back as default and maps to DEFAULT_ACTION, while a category action id
    // such as APPLY passes through unchanged.
    EXPECT_EQ(responseActionFor("default"), NotificationResponse::DEFAULT_ACTION);
    EXPECT_EQ(responseActionFor("APPLY"), "APPLY");
    // These follow the freedesktop urgency scale: 0 low, 1 normal, 2 critical.
    EXPECT_EQ(urgencyFor(NotificationInterruptionLevel::timeSensitive), 2);
    EXPECT_EQ(urgencyFor(NotificationInterruptionLevel::active), 1);
    EXPECT_EQ(urgencyFor(NotificationInterruptionLevel::passive), 0);

    // Buttons are offered only when the server lists the actions capability; an empty list counts
    // as lacking it.
    EXPECT_TRUE(hasActionsCapability({"body", "actions", "persistence"}));
    EXPECT_FALSE(hasActionsCapability({"body", "body-markup"}));
    EXPECT_FALSE(hasActionsCapability({}));
}

TEST(SettingsPanes, TheDesktopNamesWhichProgramShowsAPermissionsPage) {
    using Commands = std::vector<std::vector<std::string>>;
    struct Case {
        const char* desktop;
        SettingsPane pane;
        Commands expected;
    };
    // The desktop value may be colon-separated, as in ubuntu:GNOME. KDE yields two candidate
    // programs, tried in order. An unknown, empty or separator-only value yields no command.
    const Case cases[] = {
        {"GNOME", SettingsPane::accessibility, {{"gnome-control-center", "universal-access"}}},
        {"ubuntu:GNOME", SettingsPane::notifications, {{"gnome-control-center", "notifications"}}},
        {"KDE", SettingsPane::accessibility, {{"systemsettings", "kcm_access"}, {"systemsettings5", "kcm_access"}}},
        {"KDE", SettingsPane::notifications,
         {{"systemsettings", "kcm_notifications"}, {"systemsettings5", "kcm_notifications"}}},
        {"X-Cinnamon", SettingsPane::accessibility, {}},
        {"", SettingsPane::accessibility, {}},
        {"::", SettingsPane::notifications, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.desktop);
        EXPECT_EQ(settingsPaneCommands(c.desktop, c.pane), c.expected);
    }
}

}  // namespace
}  // namespace fl::linux_port
