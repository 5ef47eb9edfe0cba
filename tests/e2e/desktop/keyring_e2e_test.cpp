// The product with the user's keyring locked: the sign-in cannot be remembered, the program says
// so and protects for the session all the same. Its own test desktop: the keyring stays locked.

#include "desktop_world.h"

#include <gtest/gtest.h>

#include <X11/keysym.h>

namespace fl::e2e {
namespace {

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
    EXPECT_EQ(world.consoleCount("Keychain permission granted"), 0u) << world.console();

    // Protection runs on the session's sign-in: a secret in the monitored chat is held back.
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

}  // namespace
}  // namespace fl::e2e
