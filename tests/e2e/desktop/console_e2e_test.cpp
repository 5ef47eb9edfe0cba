// An administrator who has only a browser: signs in to the console with the keyboard, adds the chat
// app a user is typing in with its group, and within one sync period the program on that desktop
// holds a secret typed there with the full prompt; the console's incidents and devices pages then
// show what the program reported.

#include "desktop_world.h"
#include "headless_browser.h"

#include <gtest/gtest.h>

#include <X11/keysym.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace fl::e2e {
namespace {

using namespace std::chrono_literals;
using test::HeadlessBrowser;

// One sync period, and a margin for a loaded machine.
constexpr auto WITHIN_ONE_PERIOD = 30s + 15s;

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// What the administrator saw, kept beside the other console pages' screenshots for review.
void keepScreenshot(HeadlessBrowser& browser, const std::string& name) {
    std::filesystem::create_directories(FL_PAGE_SHOTS);
    std::ofstream(std::filesystem::path(FL_PAGE_SHOTS) / (name + ".png"), std::ios::binary) << browser.screenshot();
}

class ConsoleBrowser {
public:
    explicit ConsoleBrowser(std::string base) : base_(std::move(base)), browser_(FL_CHROMIUM, 1280, 900) {}

    std::string text() { return browser_.eval("document.body ? document.body.innerText : ''").get<std::string>(); }
    // Presses Tab until the focused element's text is `label`; false after `most` presses.
    bool tabToText(const std::string& label, int most = 60) {
        for (int i = 0; i < most; ++i) {
            browser_.press("Tab");
            if (browser_.eval("(document.activeElement && (document.activeElement.textContent || '').trim()) === " +
                              nlohmann::json(label).dump()) == true)
                return true;
        }
        return false;
    }
    bool waitTitle(const std::string& title) {
        return browser_.waitFor("document.title.indexOf(" + nlohmann::json(title).dump() + ") === 0");
    }
    // Opens a console page from the navigation, with the keyboard, from the top of the current one.
    bool go(const std::string& link) {
        return tabToText(link, 20) && (browser_.press("Enter"), waitTitle(link));
    }
    HeadlessBrowser& raw() { return browser_; }
    const std::string& base() const { return base_; }

private:
    std::string base_;
    HeadlessBrowser browser_;
};

TEST(ConsoleOnTheDesktop, AChatAppAddedInTheConsoleIsProtectedWithinOnePeriodAndItsIncidentIsShown) {
    DesktopWorld world;
    const std::string why = world.startSignedIn();
    ASSERT_TRUE(why.empty()) << why;

    // The user is already chatting in an app nobody monitors.
    auto chat = startPosingAs(world.root(), "fl-fixture-chat-gtk", "Hexchat");
    ASSERT_TRUE(chat->started()) << chat->startError();
    desktop_test::User user;
    ASSERT_TRUE(user.activate(chat->window()));
    EXPECT_FALSE(returnGrabbed(chat->window()));

    // The server's first account is its administrator; the keyboard alone signs in and adds the app.
    ConsoleBrowser console(world.server().url());
    auto& b = console.raw();
    b.open(world.server().url() + "/admin/login");
    ASSERT_TRUE(b.waitFor("document.activeElement && document.activeElement.id === 'username'")) << console.text();
    b.type(world.server().user);
    b.press("Tab");
    b.type(world.server().password);
    b.press("Enter");
    ASSERT_TRUE(console.waitTitle("Incidents")) << console.text();
    ASSERT_TRUE(console.go("Monitored apps")) << console.text();
    ASSERT_TRUE(console.tabToText("Add an app", 20));
    b.press("Enter");
    b.press("Tab");
    ASSERT_EQ(b.focused(), "processName");
    b.type("Hexchat");
    b.press("Tab");  // identifier: made from the process name
    b.press("Tab");
    ASSERT_EQ(b.focused(), "group");
    ASSERT_EQ(b.eval("document.activeElement.value"), "chat");
    const auto applied = world.mark();
    ASSERT_TRUE(console.tabToText("Add the app", 6));
    b.press("Enter");
    ASSERT_TRUE(b.waitFor("document.body.innerText.indexOf('The app was added') >= 0")) << console.text();
    const auto added = std::chrono::steady_clock::now();

    // The program takes it within one sync period, where the user is, without a window switch.
    ASSERT_TRUE(world.waitConsole("Successfully updated rules for", applied, WITHIN_ONE_PERIOD)) << world.console();
    ASSERT_TRUE(waitFor([&] { return returnGrabbed(chat->window()); }, 10s)) << world.console();
    std::printf("figure: console_add_to_protected_ms=%.1f\n",
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - added).count());

    // A secret typed there gets the full prompt: the secure options, not a bare notice.
    const std::size_t from = chat->lineCount();
    typeAsPerson(user, RULE_SECRET);
    ASSERT_TRUE(chat->waitForLine(std::string("changed text=\"") + RULE_SECRET + "\"", from));
    user.key(XK_Return);
    ASSERT_TRUE(waitFor([] { return promptWindow().has_value(); })) << world.console();
    ASSERT_TRUE(waitFor([] { return pressPromptButton("Send Securely"); }, 10s)) << world.console();
    ASSERT_TRUE(waitFor(
        [&] {
            for (const auto& line : chat->lines())
                if (line.find("changed text=") != std::string::npos && line.find("/secret-share/") != std::string::npos)
                    return true;
            return false;
        },
        15s))
        << world.console();
    EXPECT_EQ(chat->countLines(std::string("activate text=\"") + RULE_SECRET, from), 0) << "the secret was never sent";

    // A secret the user sends anyway is what an incident records.
    user.key(XK_a, {XK_Control_L});
    user.key(XK_BackSpace);
    ASSERT_TRUE(chat->waitForLine("changed text=\"\"", from));
    const std::string anyway = "prod key " + std::string(RULE_SECRET);
    typeAsPerson(user, anyway);
    ASSERT_TRUE(chat->waitForLine("changed text=\"" + anyway + "\"", from));
    user.key(XK_Return);
    ASSERT_TRUE(waitFor([] { return promptWindow().has_value(); })) << world.console();
    ASSERT_TRUE(waitFor([] { return pressPromptButton("Proceed Anyway"); }, 10s)) << world.console();
    ASSERT_TRUE(chat->waitForLine("activate text=\"" + anyway + "\"", from)) << world.console();

    // The console shows the incident (never the secret) and the desktop's heartbeat.
    ASSERT_TRUE(waitFor([&] { return !world.server().list("incidents").empty(); }, WITHIN_ONE_PERIOD)) << world.console();
    b.open(world.server().url() + "/admin/incidents");
    ASSERT_TRUE(console.waitTitle("Incidents"));
    const auto incidents = console.text();
    EXPECT_NE(lower(incidents).find("hexchat"), std::string::npos) << incidents;
    EXPECT_EQ(incidents.find(RULE_SECRET), std::string::npos);
    keepScreenshot(b, "console-e2e-incidents");
    ASSERT_TRUE(console.go("Devices")) << console.text();
    ASSERT_TRUE(waitFor(
        [&] {
            b.reload();
            const auto devices = console.text();
            return devices.find("running") != std::string::npos && devices.find("granted") != std::string::npos;
        },
        WITHIN_ONE_PERIOD))
        << console.text();
    keepScreenshot(b, "console-e2e-devices");
    EXPECT_EQ(b.cspViolations(), std::vector<std::string>{});
}

}  // namespace
}  // namespace fl::e2e
