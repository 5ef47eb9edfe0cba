// The whole product in a Wayland session: the real program signed in, its engine and the server,
// protecting native Wayland GTK 3 and Qt chat apps through the accessibility key hold, typed into
// through a virtual keyboard as a person types on a real one.
#include "desktop_world.h"
#include "prompt_world.h"
#include "wayland_app.h"

#include "linux/wayland_virtual_keyboard.h"
#include "linux/x11_keys.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace fl::e2e {
namespace {

using wayland_test::WaylandApp;

constexpr const char* kListenerPath = "/org/ferrowline/KeystrokeListener";

struct NativeChat {
    const char* name;
    const char* program;
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
    const char* agentName;
};

// GTK names itself on the accessibility bus by its program name: the fixture takes the name the
// server's monitored apps know it by.
const NativeChat GTK_CHAT{"GTK 3", "fl-fixture-chat-gtk", {"--app-name=Ferrowline Chat GTK"}, {"GDK_BACKEND=wayland"},
                          "ferrowline chat gtk"};
const NativeChat QT_CHAT{"Qt 6", "fl-fixture-chat-qt", {}, {"QT_QPA_PLATFORM=wayland"}, "ferrowline chat qt"};

double millis(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

class WaylandProtection : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        keyboard_ = linux_port::WaylandVirtualKeyboard::connect(nullptr, &error, "us");
        ASSERT_TRUE(keyboard_) << error;
    }

    // Starts the app and waits until the agent holds its Return: the app in front, named in the
    // agent's log as the active app, and the agent's keystroke listener registered.
    std::unique_ptr<WaylandApp> start(const NativeChat& chat) {
        auto app = std::make_unique<WaylandApp>(chat.program, chat.arguments, chat.environment);
        EXPECT_TRUE(app->waitForLine("READY")) << app->transcript();
        EXPECT_TRUE(wayland_test::waitForFocusedWindow(app->pid()));
        EXPECT_TRUE(world_.waitConsole(std::string("Active app set to ") + chat.agentName)) << world_.console();
        EXPECT_TRUE(waitFor([] { return wayland_test::keystrokeListenerAt(kListenerPath); }, 20s)) << world_.console();
        return app;
    }

    // Types `text`, waits until the field holds it, presses Return; the moment of the press.
    std::chrono::steady_clock::time_point send(WaylandApp& app, const std::string& text) {
        const std::size_t from = app.lineCount();
        EXPECT_TRUE(keyboard_->typeText(text));
        EXPECT_TRUE(app.waitForLine("changed text=\"" + text + "\"", from)) << app.transcript();
        const auto pressed = std::chrono::steady_clock::now();
        EXPECT_TRUE(keyboard_->tap({*keyboard_->codeForKeysym(linux_port::keysym::RETURN)}));
        return pressed;
    }

    DesktopWorld world_;
    std::unique_ptr<linux_port::WaylandVirtualKeyboard> keyboard_;
};

TEST_F(WaylandProtection, ACleanMessageGoesOutOnceAndUnchangedInNativeGtkAndQtApps) {
    ASSERT_EQ(world_.startSignedIn(), "");
    for (const NativeChat& chat : {GTK_CHAT, QT_CHAT}) {
        SCOPED_TRACE(chat.name);
        auto app = start(chat);
        if (HasFailure()) return;
        const std::string first = "lunch at noon? the usual place";
        const auto pressed = send(*app, first);
        const auto sent = app->waitForLine("activate text=\"" + first + "\"");
        ASSERT_TRUE(sent) << app->transcript() << world_.console();
        std::printf("figure: wayland %s clean_return_delay_ms=%.1f\n", chat.program, millis(*lineTime(*sent) - pressed));
        const std::string second = "see you there";
        const auto pressedAgain = send(*app, second);
        const auto sentAgain = app->waitForLine("activate text=\"" + second + "\"");
        ASSERT_TRUE(sentAgain) << world_.console();
        std::printf("figure: wayland %s second_clean_return_delay_ms=%.1f\n", chat.program,
                    millis(*lineTime(*sentAgain) - pressedAgain));
        EXPECT_EQ(app->countLines("activate text=\"" + first + "\""), 1);
        EXPECT_EQ(app->countLines("activate text="), 2);
        EXPECT_FALSE(promptWindow().has_value());
    }
    EXPECT_EQ(world_.server().list("incidents").size(), 0u);
}

// The chat poses as Slack, an app the built-in policy covers, so the prompt offers its remedies.
const nlohmann::json SLACK_CHAT = nlohmann::json::parse(R"({"monitoredApps": [
  {"id": "fixture-chat-gtk", "processName": "Slack", "isEnabled": true, "targets": [
    {"id": "fixture-chat-gtk-1", "targetType": "Input",
     "selectors": [{"type": "Role", "operator": "Equals", "value": "AXTextField"}]}]},
  {"id": "fixture-chat-qt", "processName": "Ferrowline Chat Qt", "isEnabled": true, "targets": [
    {"id": "fixture-chat-qt-1", "targetType": "Input",
     "selectors": [{"type": "Role", "operator": "Equals", "value": "AXTextField"}]}]},
  {"id": "gtk4-demo", "processName": "gtk4-demo", "isEnabled": true, "targets": [
    {"id": "gtk4-demo-1", "targetType": "Input",
     "selectors": [{"type": "Role", "operator": "Equals", "value": "AXTextField"}]}]}]})");

TEST_F(WaylandProtection, ASecretIsHeldWithThePromptShownAndRedactGivesTheRedactedTextAtTheApp) {
    ASSERT_EQ(world_.startSignedIn(SLACK_CHAT), "");
    const NativeChat slack{"GTK 3 as Slack", "fl-fixture-chat-gtk", {"--app-name=Slack"}, {"GDK_BACKEND=wayland"}, "slack"};
    auto app = start(slack);
    if (HasFailure()) return;

    const std::string before = "my key is ";
    const std::string secret = "AKIAT3F7B1Q5M9W2R6YE";
    const std::size_t from = app->lineCount();
    const auto pressed = send(*app, before + secret);
    ASSERT_TRUE(waitFor([] { return promptWindow().has_value(); })) << app->transcript() << world_.console();
    std::printf("figure: wayland return_to_prompt_ms=%.1f\n", millis(std::chrono::steady_clock::now() - pressed));
    EXPECT_EQ(app->countLines("activate text=", from), 0);

    ASSERT_TRUE(shell_test::pressPromptControl(world_.agent().pid(), "Secure options")) << world_.console();
    ASSERT_TRUE(shell_test::pressPromptControl(world_.agent().pid(), "Redact Now")) << world_.console();
    // Rewritten in place through the accessibility interface and not sent.
    ASSERT_TRUE(app->waitForLine("changed text=\"" + before + " [REDACTED_API_KEY]\"", from))
        << app->transcript() << world_.console();
    EXPECT_TRUE(waitFor([] { return !promptWindow().has_value(); }));
    EXPECT_EQ(app->countLines("activate text=", from), 0);
    for (const auto& line : app->lines())
        if (line.find("activate") != std::string::npos) EXPECT_EQ(line.find(secret), std::string::npos) << line;
}

TEST_F(WaylandProtection, ASecretInANativeQtAppIsHeldAndTheClosedPromptSendsNothing) {
    ASSERT_EQ(world_.startSignedIn(SLACK_CHAT), "");
    auto app = start(QT_CHAT);
    if (HasFailure()) return;
    const std::string text = "the key is AKIAQ7R2M5X9T3W8L4ZB";
    const std::size_t from = app->lineCount();
    send(*app, text);
    ASSERT_TRUE(waitFor([] { return promptWindow().has_value(); })) << app->transcript() << world_.console();
    EXPECT_EQ(app->countLines("activate text=", from), 0);
    ASSERT_TRUE(shell_test::pressPromptControl(world_.agent().pid(), "Close")) << world_.console();
    EXPECT_TRUE(waitFor([] { return !promptWindow().has_value(); }));
    EXPECT_FALSE(app->waitForLine("activate text=", from, 1s));
}

// An app nobody monitors runs natively beside a monitored one: its keys never go through the
// agent (no listener while it is in front) and its Return is not delayed.
TEST_F(WaylandProtection, AnUnmonitoredNativeAppIsNeverHeld) {
    ASSERT_EQ(world_.startSignedIn(SLACK_CHAT), "");
    auto monitored = start(QT_CHAT);
    if (HasFailure()) return;
    // GTK's own name for the fixture ("ferrowline-chat-gtk") is nobody's monitored app.
    WaylandApp other("fl-fixture-chat-gtk", {}, {"GDK_BACKEND=wayland"});
    ASSERT_TRUE(other.waitForLine("READY")) << other.transcript();
    ASSERT_TRUE(wayland_test::waitForFocusedWindow(other.pid()));
    ASSERT_TRUE(waitFor([] { return !wayland_test::keystrokeListenerAt(kListenerPath); }, 20s)) << world_.console();
    const std::string text = "nobody watches this one " + std::string(RULE_SECRET);
    const auto pressed = send(other, text);
    const auto sent = other.waitForLine("activate text=\"" + text + "\"");
    ASSERT_TRUE(sent) << other.transcript() << world_.console();
    std::printf("figure: wayland unmonitored_return_delay_ms=%.1f\n", millis(*lineTime(*sent) - pressed));
    EXPECT_FALSE(promptWindow().has_value());
}

// An XWayland app keeps the X11 path: its Return is held by the X11 grab, in the same session.
TEST_F(WaylandProtection, AnXWaylandAppIsStillProtectedByTheX11Path) {
    ASSERT_EQ(world_.startSignedIn(SLACK_CHAT), "");
    WaylandApp app("fl-fixture-chat-qt", {}, {"QT_QPA_PLATFORM=xcb"});
    ASSERT_TRUE(app.waitForLine("READY")) << app.transcript();
    ASSERT_TRUE(wayland_test::waitForFocusedWindow(app.pid()));
    ASSERT_TRUE(world_.waitConsole("Active app set to ferrowline chat qt")) << world_.console();
    const auto ready = app.waitForLine("READY");
    const unsigned long window = std::stoul(ready->substr(ready->find("window=") + 7), nullptr, 16);
    ASSERT_TRUE(waitFor([&] { return returnGrabbed(window); }, 20s)) << world_.console();
    EXPECT_FALSE(wayland_test::keystrokeListenerAt(kListenerPath));

    const std::string text = "the key is " + std::string(RULE_SECRET);
    const std::size_t from = app.lineCount();
    send(app, text);
    ASSERT_TRUE(waitFor([] { return promptWindow().has_value(); })) << app.transcript() << world_.console();
    EXPECT_EQ(app.countLines("activate text=", from), 0);
}

// The log lists every running app: protected, and how, or why not.
TEST_F(WaylandProtection, TheLogListsEachRunningAppWithItsProtection) {
    ASSERT_EQ(world_.startSignedIn(SLACK_CHAT), "");
    WaylandApp slack("fl-fixture-chat-gtk", {"--app-name=Slack"}, {"GDK_BACKEND=wayland"});
    WaylandApp qt("fl-fixture-chat-qt", {}, {"QT_QPA_PLATFORM=wayland"});
    WaylandApp xwayland("fl-fixture-chat-qt", {}, {"QT_QPA_PLATFORM=xcb"});
    WaylandApp unmonitored("fl-fixture-chat-gtk", {}, {"GDK_BACKEND=wayland"});
    for (auto* app : {&slack, &qt, &xwayland, &unmonitored}) ASSERT_TRUE(app->waitForLine("READY")) << app->transcript();
    // A GTK 4 app, started as a user starts it: natively on Wayland.
    WaylandApp gtk4("/usr/bin/gtk4-demo", {}, {});
    ASSERT_TRUE(wayland_test::waitForFocusedWindow(gtk4.pid())) << gtk4.transcript();

    const auto line = [](const std::string& name, Pid pid, const std::string& system, const std::string& rest) {
        return "  " + name + " (pid " + std::to_string(pid) + ", " + system + "): " + rest;
    };
    const std::vector<std::string> expected = {
        line("Slack", slack.pid(), "wayland", "protected by accessibility key hold"),
        line("Ferrowline Chat Qt", qt.pid(), "wayland", "protected by accessibility key hold"),
        line("Ferrowline Chat Qt", xwayland.pid(), "x11", "protected by X11 key hold"),
        line("ferrowline-chat-gtk", unmonitored.pid(), "wayland", "not monitored"),
        line("gtk4-demo", gtk4.pid(), "wayland",
             "NOT protected: native Wayland app without key forwarding: start it with `GDK_BACKEND=x11`"),
    };
    // The list is written again at each switch: the last one names every app.
    const bool complete = waitFor(
        [&] {
            const std::string log = world_.console();
            const auto at = log.rfind("[Coverage] Running apps on this Wayland session:");
            if (at == std::string::npos) return false;
            for (const auto& l : expected)
                if (log.find(l + "\n", at) == std::string::npos) return false;
            return true;
        },
        20s);
    EXPECT_TRUE(complete) << world_.console();
}

}  // namespace
}  // namespace fl::e2e
