// The administrator changes the monitored applications on the running server: the program on the
// desktop takes the change within one sync period, without a restart and without the user
// switching windows, and protects the new app with its group's secure options.

#include "desktop_world.h"

#include <gtest/gtest.h>

#include <X11/keysym.h>

#include <cstdio>

namespace fl::e2e {
namespace {

using namespace std::chrono_literals;

// One sync period, and a margin for a loaded machine.
constexpr auto WITHIN_ONE_PERIOD = 30s + 15s;

nlohmann::json hexchatMonitored(const std::string& group) {
    return {{"monitoredApps",
             {{{"id", "hexchat"},
               {"processName", "Hexchat"},
               {"group", group},
               {"isEnabled", true},
               {"targets",
                {{{"id", "hexchat-1"},
                  {"targetType", "Input"},
                  {"selectors", {{{"type", "Role"}, {"operator", "Equals"}, {"value", "AXTextArea"}}}}},
                 {{"id", "hexchat-2"},
                  {"targetType", "Input"},
                  {"selectors", {{{"type", "Role"}, {"operator", "Equals"}, {"value", "AXTextField"}}}}}}}}}}};
}

// A secret typed alone is offered "Send Securely", which only a policy with remedies gives; the
// field then holds a secure link in place of the secret.
void secretIsReplacedByALink(DesktopWorld& world, desktop_test::FixtureApp& chat, const std::string& secret) {
    desktop_test::User user;
    const std::size_t from = chat.lineCount();
    typeAsPerson(user, secret);
    ASSERT_TRUE(chat.waitForLine("changed text=\"" + secret + "\"", from));
    user.key(XK_Return);
    ASSERT_TRUE(waitFor([] { return promptWindow().has_value(); })) << world.console();
    ASSERT_TRUE(waitFor([] { return pressPromptButton("Send Securely"); }, 10s)) << world.console();
    ASSERT_TRUE(waitFor(
        [&] {
            for (const auto& line : chat.lines())
                if (line.find("changed text=") != std::string::npos && line.find("/secret-share/") != std::string::npos)
                    return true;
            return false;
        },
        15s))
        << world.console();
    EXPECT_EQ(chat.countLines("activate text=\"" + secret, from), 0);
    // The next message starts from an empty field.
    user.key(XK_a, {XK_Control_L});
    user.key(XK_BackSpace);
    ASSERT_TRUE(chat.waitForLine("changed text=\"\"", from));
}

TEST(LiveConfiguration, AnAppAddedOnTheRunningServerIsProtectedWithinOneSyncPeriodAndFollowsItsGroup) {
    DesktopWorld world;
    const std::string why = world.startSignedIn();
    ASSERT_TRUE(why.empty()) << why;

    // The user is already chatting in an app nobody monitors.
    auto chat = startPosingAs(world.root(), "fl-fixture-chat-gtk", "Hexchat");
    ASSERT_TRUE(chat->started()) << chat->startError();
    desktop_test::User user;
    ASSERT_TRUE(user.activate(chat->window()));
    EXPECT_FALSE(returnGrabbed(chat->window()));

    // The administrator adds it as a chat app.
    const auto applied = world.mark();
    std::string problem;
    ASSERT_TRUE(world.server().import(hexchatMonitored("chat"), problem)) << problem;
    const auto imported = std::chrono::steady_clock::now();
    ASSERT_TRUE(world.waitConsole("Successfully updated rules for 1 apps.", applied, WITHIN_ONE_PERIOD))
        << world.console();
    // Taken up where the user is, without a window switch.
    ASSERT_TRUE(waitFor([&] { return returnGrabbed(chat->window()); }, 10s)) << world.console();
    EXPECT_TRUE(world.waitConsole("Active app set to hexchat", applied));
    std::printf("figure: server_change_to_protected_ms=%.1f\n",
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - imported).count());
    secretIsReplacedByALink(world, *chat, RULE_SECRET);
    if (HasFatalFailure()) return;

    // A group no policy names: still the secure options, not a bare notice.
    const auto regrouped = world.mark();
    ASSERT_TRUE(world.server().import(hexchatMonitored("irc"), problem)) << problem;
    ASSERT_TRUE(world.waitConsole("Successfully updated rules for 1 apps.", regrouped, WITHIN_ONE_PERIOD))
        << world.console();
    secretIsReplacedByALink(world, *chat, "AKIAH4K8P2V6N1C5J9XD");
}

}  // namespace
}  // namespace fl::e2e
