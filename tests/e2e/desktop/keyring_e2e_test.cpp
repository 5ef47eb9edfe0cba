// The product with the user's keyring locked, or with no keyring at all: the sign-in cannot be
// remembered, the program says so and protects for the session all the same. Each case runs in a
// test desktop of its own (ctest filters by suite): the keyring stays locked, or never starts.

#include "desktop_world.h"

#include <gtest/gtest.h>

#include <X11/keysym.h>

#include <algorithm>

namespace fl::e2e {
namespace {

// A secret typed into the monitored chat is held back: protection runs on the session's sign-in.
void expectSecretHeldBack(DesktopWorld& world) {
    desktop_test::FixtureApp chat("fl-fixture-chat-gtk");
    ASSERT_TRUE(chat.started()) << chat.startError();
    ASSERT_TRUE(world.bringForward(chat, "ferrowline chat gtk")) << world.console();
    desktop_test::User user;
    const std::string text = "the key is " + std::string(RULE_SECRET);
    typeAsPerson(user, text);
    ASSERT_TRUE(chat.waitForLine("changed text=\"" + text + "\""));
    user.key(XK_Return);
    ASSERT_TRUE(waitFor([] { return promptWindow().has_value(); })) << world.console();
    EXPECT_EQ(chat.countLines("activate text="), 0);
    EXPECT_TRUE(closePrompt(user));
}

TEST(LockedKeyring, TheSignInHoldsForTheSessionAndTheProgramSaysItWasNotKept) {
    DesktopWorld world;
    const auto [locked, output] =
        shell_test::run({"/usr/bin/gdbus", "call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
                         "/org/freedesktop/secrets", "--method", "org.freedesktop.Secret.Service.Lock",
                         "[objectpath '/org/freedesktop/secrets/collection/login']"});
    ASSERT_EQ(locked, 0) << output;

    const std::string why = world.startSignedIn();
    ASSERT_TRUE(why.empty()) << why;
    EXPECT_TRUE(world.waitConsole("Using session-only fallback.")) << world.console();
    EXPECT_TRUE(world.waitConsole("The sign-in is kept for this session only: The keyring is locked"))
        << world.console();
    EXPECT_EQ(world.consoleCount("Keyring permission granted"), 0u) << world.console();

    expectSecretHeldBack(world);
}

TEST(MissingKeyring, TheAgentProtectsForTheSessionAndSaysWhyTheSignInIsNotRemembered) {
    const auto [asked, owned] = shell_test::run({"/usr/bin/gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                                                 "--object-path", "/org/freedesktop/DBus", "--method",
                                                 "org.freedesktop.DBus.NameHasOwner", "org.freedesktop.secrets"});
    ASSERT_EQ(asked, 0) << owned;
    ASSERT_NE(owned.find("false"), std::string::npos) << "a keyring runs on this desktop (desktop-session --no-keyring)";
    // The user sees it in the tray's menu too.
    shell_test::TrayWatcher tray;
    DesktopWorld world;

    const std::string why = world.startSignedIn();
    ASSERT_TRUE(why.empty()) << why;
    EXPECT_TRUE(world.waitConsole("\u26A0\uFE0F [Agent] Keyring denied (Status: -25291). Using session-only fallback."))
        << world.console();
    EXPECT_TRUE(world.waitConsole(
        "[Agent] The sign-in is kept for this session only: No Secret Service is available, or it did not answer in time."))
        << world.console();
    EXPECT_EQ(world.consoleCount("Keyring permission granted"), 0u) << world.console();
    std::vector<std::string> labels;
    EXPECT_TRUE(waitFor([&] {
        const auto items = tray.items();
        if (items.empty()) return false;
        labels = tray.menuLabels(items.back());
        return std::find(labels.begin(), labels.end(), "Session expires on quit \u2014 grant keychain") != labels.end();
    })) << ::testing::PrintToString(labels);

    expectSecretHeldBack(world);
    EXPECT_TRUE(world.agent().running()) << world.console();
}

}  // namespace
}  // namespace fl::e2e
