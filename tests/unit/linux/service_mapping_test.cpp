#include "linux/notification_mapping.h"
#include "linux/secret_status.h"

#include <gtest/gtest.h>

namespace fl::linux_port {
namespace {

namespace ks = keychain_status;

TEST(SecretStatus, SecretServiceFailuresMapOntoKeychainStatuses) {
    struct Case {
        SecretErrorDomain domain;
        int code;
        const char* remote;
        KeychainStatus expected;
    };
    const Case cases[] = {
        {SecretErrorDomain::none, 0, "", ks::SUCCESS},
        {SecretErrorDomain::secret, 2, "", ks::INTERACTION_NOT_ALLOWED},         // locked collection
        {SecretErrorDomain::secret, 3, "", ks::ITEM_NOT_FOUND},                  // no such object
        {SecretErrorDomain::secret, 4, "", ks::DUPLICATE_ITEM},                  // already exists
        {SecretErrorDomain::io, 19, "", ks::NOT_AVAILABLE},                      // cancelled by our time-out
        {SecretErrorDomain::io, 24, "", ks::NOT_AVAILABLE},                      // timed out
        {SecretErrorDomain::io, 36, "org.freedesktop.Secret.Error.IsLocked", ks::INTERACTION_NOT_ALLOWED},
        {SecretErrorDomain::dbus, 2, "org.freedesktop.DBus.Error.ServiceUnknown", ks::NOT_AVAILABLE},
        {SecretErrorDomain::dbus, 9, "org.freedesktop.DBus.Error.AccessDenied", ks::AUTH_FAILED},
        {SecretErrorDomain::other, 1, "", ks::NOT_AVAILABLE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.remote);
        EXPECT_EQ(keychainStatusForError(c.domain, c.code, c.remote), c.expected);
    }
    EXPECT_TRUE(keychainStatusMessage(ks::NOT_AVAILABLE).has_value());
    EXPECT_FALSE(keychainStatusMessage(12345).has_value());
}

TEST(NotificationMapping, CategoriesBecomeActionListsWithTheBodyClickFirst) {
    std::vector<NotificationCategorySpec> categories = {
        {"A", {{"APPLY", "Apply Now", true}, {"LATER", "Later", false}}},
        {"B", {{"IGNORE", "Got It", false}}},
    };
    EXPECT_EQ(freedesktopActions(categories, "A"),
              (std::vector<std::string>{"default", "", "APPLY", "Apply Now", "LATER", "Later"}));
    EXPECT_EQ(freedesktopActions(categories, "B"), (std::vector<std::string>{"default", "", "IGNORE", "Got It"}));
    EXPECT_EQ(freedesktopActions(categories, "unknown"), (std::vector<std::string>{"default", ""}));

    EXPECT_EQ(responseActionFor("default"), NotificationResponse::DEFAULT_ACTION);
    EXPECT_EQ(responseActionFor("APPLY"), "APPLY");
    EXPECT_EQ(urgencyFor(NotificationInterruptionLevel::timeSensitive), 2);
    EXPECT_EQ(urgencyFor(NotificationInterruptionLevel::active), 1);
    EXPECT_EQ(urgencyFor(NotificationInterruptionLevel::passive), 0);
}

}  // namespace
}  // namespace fl::linux_port
