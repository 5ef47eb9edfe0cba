// The product protecting an employee's desktop: the real program signed in through the server's
// page and its link handler, the engine it started, and the fixture apps as the server's monitored
// apps. A clean message goes out once and unchanged in each of them; a secret is held back and the
// prompt appears; an application nobody monitors is never held (no grab on its windows).

#include "desktop_world.h"

#include <gtest/gtest.h>

#include <X11/keysym.h>

#include <algorithm>
#include <cstdio>

namespace fl::e2e {
namespace {

struct MonitoredApp {
    const char* binary;
    const char* agentName;  // how the agent's console names it
};

const MonitoredApp GTK_CHAT{"fl-fixture-chat-gtk", "ferrowline chat gtk"};
const MonitoredApp QT_CHAT{"fl-fixture-chat-qt", "ferrowline chat qt"};
const MonitoredApp TERMINAL{"fl-fixture-terminal", "ferrowline terminal"};

double millis(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Types `text` and presses Return; the time Return was pressed.
std::chrono::steady_clock::time_point sendMessage(desktop_test::FixtureApp& app, const std::string& text) {
    desktop_test::User user;
    const std::size_t from = app.lineCount();
    typeAsPerson(user, text);
    EXPECT_TRUE(app.waitForLine(text + "\"", from)) << "the field never held " << text;
    const auto pressed = std::chrono::steady_clock::now();
    user.key(XK_Return);
    return pressed;
}

class Protection : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string why = world_.startSignedIn();
        ASSERT_TRUE(why.empty()) << why;
    }

    DesktopWorld world_;
};

TEST_F(Protection, ACleanMessageGoesOutOnceAndUnchangedInEachMonitoredApp) {
    for (const MonitoredApp& target : {GTK_CHAT, QT_CHAT, TERMINAL}) {
        SCOPED_TRACE(target.binary);
        desktop_test::FixtureApp app(target.binary);
        ASSERT_TRUE(app.started()) << app.startError();
        ASSERT_TRUE(world_.bringForward(app, target.agentName)) << world_.console();

        const std::string first = "lunch at noon? the usual place";
        const auto pressed = sendMessage(app, first);
        const auto sent = app.waitForLine("activate text=\"" + first + "\"");
        ASSERT_TRUE(sent) << world_.console();
        std::printf("figure: %s clean_return_delay_ms=%.1f\n", target.binary, millis(*lineTime(*sent) - pressed));
        // A second message behind it: once it is out, any repeat of the first would have come too.
        const std::string second = "see you there";
        sendMessage(app, second);
        ASSERT_TRUE(app.waitForLine("activate text=\"" + second + "\"")) << world_.console();
        EXPECT_EQ(app.countLines("activate text=\"" + first + "\""), 1);
        EXPECT_EQ(app.countLines("activate text="), 2);
        EXPECT_FALSE(promptWindow().has_value());
    }
    EXPECT_EQ(world_.server().list("incidents").size(), 0u);
}

TEST_F(Protection, ASecretIsHeldBackAndThePromptAppearsOverTheChat) {
    desktop_test::FixtureApp chat(GTK_CHAT.binary);
    ASSERT_TRUE(chat.started()) << chat.startError();
    ASSERT_TRUE(world_.bringForward(chat, GTK_CHAT.agentName)) << world_.console();

    // One secret of the organisation's own rule, one the engine knows.
    for (const std::string secret : {RULE_SECRET, ENGINE_SECRET}) {
        SCOPED_TRACE(secret);
        const std::string text = "the key is " + secret;
        const std::size_t from = chat.lineCount();
        const auto pressed = sendMessage(chat, text);
        std::optional<unsigned long> prompt;
        ASSERT_TRUE(waitFor([&] { return (prompt = promptWindow()).has_value(); })) << world_.console();
        std::printf("figure: return_to_prompt_ms=%.1f\n", millis(std::chrono::steady_clock::now() - pressed));
        // Held back: nothing sent, the field still holds the text, and the user's focus stays there.
        EXPECT_EQ(chat.countLines("activate text=", from), 0);
        EXPECT_EQ(chat.countLines("send text=", from), 0);
        EXPECT_EQ(shell_test::activeWindow(), chat.window());

        desktop_test::User user;
        ASSERT_TRUE(closePrompt(user)) << world_.console();
        EXPECT_EQ(chat.countLines("activate text=", from), 0);
        for (const auto& line : chat.lines())
            if (line.find("activate") != std::string::npos) EXPECT_EQ(line.find(secret), std::string::npos) << line;
        // The next message starts from an empty field.
        user.key(XK_a, {XK_Control_L});
        user.key(XK_BackSpace);
        ASSERT_TRUE(chat.waitForLine("changed text=\"\"", from));
    }
}

TEST(ProtectionOfOthers, AnApplicationNobodyMonitorsIsNeverHeld) {
    DesktopWorld world;
    // Only the GTK chat is monitored this time; the Qt chat is any other application.
    const nlohmann::json onlyGtk = {
        {"monitoredApps",
         {{{"id", "fixture-chat-gtk"},
           {"processName", "Ferrowline Chat GTK"},
           {"isEnabled", true},
           {"targets",
            {{{"id", "fixture-chat-gtk-1"},
              {"targetType", "Input"},
              {"selectors", {{{"type", "Role"}, {"operator", "Equals"}, {"value", "AXTextField"}}}}}}}}}}};
    const std::string why = world.startSignedIn(onlyGtk);
    ASSERT_TRUE(why.empty()) << why;

    desktop_test::FixtureApp monitored(GTK_CHAT.binary);
    ASSERT_TRUE(monitored.started()) << monitored.startError();
    desktop_test::FixtureApp other(QT_CHAT.binary);
    ASSERT_TRUE(other.started()) << other.startError();
    ASSERT_TRUE(world.bringForward(monitored, GTK_CHAT.agentName)) << world.console();

    desktop_test::User user;
    ASSERT_TRUE(user.activate(other.window()));
    // The monitored window's Return is held by the agent; nothing holds the other's.
    EXPECT_TRUE(returnGrabbed(monitored.window()));
    EXPECT_FALSE(returnGrabbed(other.window()));

    const std::string text = "nobody watches this one " + std::string(RULE_SECRET);
    const auto pressed = sendMessage(other, text);
    const auto sent = other.waitForLine("activate text=\"" + text + "\"");
    ASSERT_TRUE(sent) << world.console();
    std::printf("figure: unmonitored_return_delay_ms=%.1f\n", millis(*lineTime(*sent) - pressed));
    EXPECT_FALSE(promptWindow().has_value());
    EXPECT_FALSE(returnGrabbed(other.window()));
}

}  // namespace
}  // namespace fl::e2e
