// The real program's secure-link panel: signed in against a real server, the tray row "Send
// Secret Securely" opens it, the user types a secret and presses Return, the link is made through
// the server and is on the CLIPBOARD, Return on "Copy Link" closes the panel, and the link opens
// in a browser on the server's page once. And the violation prompt over the GTK fixture chat app:
// a key typed there and Return pressed is held back, and the prompt appears without taking the focus.

#include "desktop_fixture.h"
#include "shell_harness.h"

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <gio/gio.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace fl::shell_test {
namespace {

namespace fs = std::filesystem;

const std::string PASSWORD = "Ferrowline-Desktop-Test-1";

// The id of the first menu row whose label starts with `prefix`, in a dbusmenu layout.
std::optional<int> rowId(GVariant* node, const std::string& prefix) {
    gint32 id = 0;
    GVariant* properties = nullptr;
    GVariant* children = nullptr;
    g_variant_get(node, "(i@a{sv}@av)", &id, &properties, &children);
    std::optional<int> found;
    const gchar* label = nullptr;
    if (g_variant_lookup(properties, "label", "&s", &label) && label && std::string(label).starts_with(prefix))
        found = id;
    for (gsize i = 0; !found && i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        found = rowId(child, prefix);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(properties);
    g_variant_unref(children);
    return found;
}

// Clicks the tray menu row as a panel would (com.canonical.dbusmenu Event "clicked").
bool clickTrayRow(const std::string& item, const std::string& prefix) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return false;
    bool clicked = false;
    GVariant* menu = g_dbus_connection_call_sync(bus, item.c_str(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties",
                                                 "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"),
                                                 nullptr, G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, nullptr);
    if (menu) {
        GVariant* boxed = nullptr;
        g_variant_get(menu, "(v)", &boxed);
        const std::string path = g_variant_get_string(boxed, nullptr);
        const gchar* noProperties[] = {nullptr};
        GVariant* layout = g_dbus_connection_call_sync(bus, item.c_str(), path.c_str(), "com.canonical.dbusmenu",
                                                       "GetLayout", g_variant_new("(ii^as)", 0, -1, noProperties),
                                                       nullptr, G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, nullptr);
        if (layout) {
            GVariant* root = g_variant_get_child_value(layout, 1);
            if (auto id = rowId(root, prefix)) {
                GVariant* answer = g_dbus_connection_call_sync(
                    bus, item.c_str(), path.c_str(), "com.canonical.dbusmenu", "Event",
                    g_variant_new("(isvu)", *id, "clicked", g_variant_new_string(""), 0u), nullptr,
                    G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, nullptr);
                clicked = answer != nullptr;
                if (answer) g_variant_unref(answer);
            }
            g_variant_unref(root);
            g_variant_unref(layout);
        }
        g_variant_unref(boxed);
        g_variant_unref(menu);
    }
    g_object_unref(bus);
    return clicked;
}

// The CLIPBOARD's text as any X client reads it.
std::optional<std::string> clipboardText() {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return std::nullopt;
    const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    const Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
    const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    const Atom property = XInternAtom(d, "FL_CLIP", False);
    XConvertSelection(d, clipboard, utf8, property, w, CurrentTime);
    XFlush(d);
    std::optional<std::string> text;
    const bool answered = waitFor(
        [&] {
            XEvent e;
            while (XPending(d)) {
                XNextEvent(d, &e);
                if (e.type != SelectionNotify) continue;
                if (e.xselection.property == None) return true;
                Atom type;
                int format;
                unsigned long count, after;
                unsigned char* data = nullptr;
                if (XGetWindowProperty(d, w, property, 0, 1 << 20, True, AnyPropertyType, &type, &format, &count,
                                       &after, &data) == Success &&
                    data)
                    text = std::string(reinterpret_cast<char*>(data), count);
                if (data) XFree(data);
                return true;
            }
            return false;
        },
        3s);
    (void)answered;
    XDestroyWindow(d, w);
    XCloseDisplay(d);
    return text;
}

// Types as a person does: Shift held for capitals and the underscore.
void typeAsPerson(desktop_test::User& user, const std::string& text) {
    for (char c : text) {
        if (std::isupper(static_cast<unsigned char>(c)))
            user.key(static_cast<unsigned long>(std::tolower(static_cast<unsigned char>(c))), {XK_Shift_L});
        else if (c == '_')
            user.key(XK_minus, {XK_Shift_L});
        else
            user.key(static_cast<unsigned long>(static_cast<unsigned char>(c)));
    }
}

// A top-level window's origin in root coordinates.
std::optional<std::pair<int, int>> rootOrigin(unsigned long window) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return std::nullopt;
    std::optional<std::pair<int, int>> origin;
    Window child;
    int x = 0, y = 0;
    if (XTranslateCoordinates(d, window, DefaultRootWindow(d), 0, 0, &x, &y, &child)) origin = std::pair{x, y};
    XCloseDisplay(d);
    return origin;
}

class PromptDesktop : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        root_ = fs::path(FL_TEST_CACHE) / name;
        prepareAgentFolders(root_);
        std::string why;
        const auto url = startServerWithAccount(FL_SERVER, root_, "tester", PASSWORD, server_, why);
        ASSERT_TRUE(url) << why;
        serverUrl_ = *url;
    }

    void TearDown() override {
        agent_.reset();
        server_.reset();
    }

    std::map<std::string, std::string> environment() { return agentEnvironment(root_, "Confirm Sign-In=0"); }

    // The sign-in link the server's page hands the browser.
    std::string signInLink() { return signInAsBrowser(serverUrl_, "tester", PASSWORD, "", root_ / "cookies.txt"); }

    // The page's document after its scripts ran, in a headless browser with a profile of its own.
    std::string browse(const std::string& url) {
        const fs::path profile = root_ / ("browser-" + std::to_string(++visits_));
        return run({"/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                    "--user-data-dir=" + profile.string(), "--virtual-time-budget=5000", "--dump-dom", url})
            .second;
    }

    // The program started and signed in through a forwarded link; its tray item.
    std::string startSignedIn(TrayWatcher& watcher) {
        agent_ = std::make_unique<Child>(std::vector<std::string>{FL_AGENT, "--server", serverUrl_}, environment(),
                                         root_ / "agent.log");
        EXPECT_TRUE(waitFor([] { return mappedWindowNamed("Ferrowline").has_value(); })) << agent_->output();
        EXPECT_TRUE(waitFor([&] { return !watcher.items().empty(); })) << agent_->output();
        if (watcher.items().empty()) return {};
        const std::string item = watcher.items().back();
        const std::string link = signInLink();
        EXPECT_TRUE(link.starts_with("ferrowline://auth?token=")) << link;
        EXPECT_EQ(run({FL_AGENT, link}, environment()).first, 0);
        EXPECT_TRUE(waitFor([&] {
            for (const auto& label : watcher.menuLabels(item))
                if (label.starts_with("Send Secret Securely")) return true;
            return false;
        })) << agent_->output();
        return item;
    }

    // The server's monitored targets for the GTK fixture chat window (its window class is the name
    // the agent sees) and a key pattern, imported as an administrator would.
    void importFixtureChatConfig() {
        const fs::path config = root_ / "config.json";
        std::ofstream(config) << R"({"monitoredApps": [{"id": "fixture-chat-gtk", "processName": "Ferrowline Chat GTK",
  "isEnabled": true, "targets": [
    {"id": "fixture-chat-gtk-1", "targetType": "Input",
     "selectors": [{"type": "Role", "operator": "Equals", "value": "AXTextField"}]},
    {"id": "fixture-chat-gtk-2", "targetType": "Submit",
     "selectors": [{"type": "Role", "operator": "Equals", "value": "AXButton"},
                   {"type": "Name", "operator": "Equals", "value": "Send"}]}]}],
 "secretRules": [{"id": "0190A2B4-0000-7000-8000-000000000001", "displayName": "API_KEY",
                  "regex": "AKIA[0-9A-Z]{16}"}]})";
        const auto [status, output] =
            run({FL_SERVER, "--data-dir", (root_ / "server").string(), "config", "import", config.string()});
        ASSERT_EQ(status, 0) << output;
    }

    int visits_ = 0;
    fs::path root_;
    std::string serverUrl_;
    std::unique_ptr<Child> server_;
    std::unique_ptr<Child> agent_;
};

TEST_F(PromptDesktop, TrayRowOpensTheSecureLinkPanelTypedSecretBecomesALinkOnTheClipboard) {
    TrayWatcher watcher;
    const std::string item = startSignedIn(watcher);
    ASSERT_FALSE(item.empty());

    ASSERT_TRUE(clickTrayRow(item, "Send Secret Securely"));
    std::optional<unsigned long> panel;
    ASSERT_TRUE(waitFor([&] { return (panel = mappedWindowNamed("Ferrowline Prompt")).has_value(); }))
        << agent_->output();
    // Opened by the user: it takes the focus, and the field has it.
    ASSERT_TRUE(waitFor([&] { return activeWindow() == *panel; })) << agent_->output();

    desktop_test::User user;
    user.type("hunter2-desktop");
    user.key(XK_Return);
    std::optional<std::string> copied;
    ASSERT_TRUE(waitFor([&] {
        copied = clipboardText();
        return copied && copied->starts_with(serverUrl_ + "/secret-share/");
    })) << (copied ? *copied : "<no clipboard>") << agent_->output();
    EXPECT_NE(copied->find('#'), std::string::npos);

    // "Copy Link" has the focus on the link page: Return closes the panel.
    user.key(XK_Return);
    EXPECT_TRUE(waitFor([] { return !mappedWindowNamed("Ferrowline Prompt").has_value(); })) << agent_->output();

    // The link in a browser: the server's page decrypts it with the key from the fragment, once.
    // A page that waits for a click before it reveals the secret must not show it unasked.
    const std::string first = browse(*copied);
    if (first.find("hunter2-desktop") != std::string::npos) {
        const std::string second = browse(*copied);
        EXPECT_EQ(second.find("hunter2-desktop"), std::string::npos) << second;
        EXPECT_NE(second.find("already been viewed"), std::string::npos) << second;
    } else {
        EXPECT_NE(first.find("Reveal"), std::string::npos) << first;
    }
}

TEST_F(PromptDesktop, TheGlobalShortcutOpensTheStandalonePanel) {
    TrayWatcher watcher;
    ASSERT_FALSE(startSignedIn(watcher).empty());
    ASSERT_TRUE(waitFor([&] { return agent_->output().find("Event Tap Created") != std::string::npos; }))
        << agent_->output();
    desktop_test::User user;
    user.key(XK_g, {XK_Control_L, XK_Alt_L, XK_Super_L});
    std::optional<unsigned long> panel;
    ASSERT_TRUE(waitFor([&] { return (panel = mappedWindowNamed("Ferrowline Prompt")).has_value(); }))
        << agent_->output();
    EXPECT_TRUE(waitFor([&] { return activeWindow() == *panel; }));
    // Escape closes it.
    user.key(XK_Escape);
    EXPECT_TRUE(waitFor([] { return !mappedWindowNamed("Ferrowline Prompt").has_value(); })) << agent_->output();
}

TEST_F(PromptDesktop, ASecretTypedInTheMonitoredChatAppIsHeldBackAndThePromptAppearsWithoutTakingTheFocus) {
    importFixtureChatConfig();
    TrayWatcher watcher;
    ASSERT_FALSE(startSignedIn(watcher).empty());
    // Running, and the server's targets in place (the agent may come up before its first pull).
    ASSERT_TRUE(waitFor(
        [&] {
            const std::string log = agent_->output();
            return log.find("Fully Operational") != std::string::npos &&
                   log.find("Successfully updated rules for 1 apps") != std::string::npos;
        },
        30s))
        << agent_->output();

    desktop_test::FixtureApp chat("fl-fixture-chat-gtk");
    ASSERT_TRUE(chat.started()) << chat.startError();
    desktop_test::User user;
    ASSERT_TRUE(user.activate(chat.window()));
    ASSERT_EQ(activeWindow(), chat.window());
    ASSERT_TRUE(waitFor([&] {
        return agent_->output().find("Active app set to ferrowline chat gtk") != std::string::npos;
    })) << agent_->output();

    const std::string secret = "AKIAQ7R2M5X9T3W8L4ZB";
    typeAsPerson(user, secret);
    ASSERT_TRUE(chat.waitForLine("changed text=\"" + secret + "\"")) << agent_->output();
    const auto pressed = std::chrono::steady_clock::now();
    user.key(XK_Return);
    std::optional<unsigned long> prompt;
    ASSERT_TRUE(waitFor([&] { return (prompt = mappedWindowNamed("Ferrowline Prompt")).has_value(); }))
        << agent_->output();
    const auto visible = std::chrono::steady_clock::now();
    std::printf("figure: return_to_prompt_visible_ms=%.1f\n",
                std::chrono::duration<double, std::milli>(visible - pressed).count());

    // Shown over the chat window, not in its place: the user's focus stays where they typed.
    EXPECT_EQ(activeWindow(), chat.window());
    // The message was held back: the field never sent, and still holds the text.
    EXPECT_EQ(chat.countLines("activate text="), 0) << agent_->output();
    EXPECT_EQ(chat.countLines("send text="), 0) << agent_->output();
    for (const auto& line : chat.lines()) {
        if (line.find("activate") != std::string::npos || line.find("send ") != std::string::npos)
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
    EXPECT_EQ(activeWindow(), chat.window());

    // No policy names this app, so the prompt only informs: "Close" (centred at the panel's foot)
    // closes it, the chat window has the focus back, and the message stays unsent.
    const auto origin = rootOrigin(*prompt);
    ASSERT_TRUE(origin);
    user.click(origin->first + 180, origin->second + 123);
    EXPECT_TRUE(waitFor([] { return !mappedWindowNamed("Ferrowline Prompt").has_value(); })) << agent_->output();
    EXPECT_TRUE(waitFor([&] { return activeWindow() == chat.window(); })) << activeWindow();
    EXPECT_EQ(chat.countLines("activate text="), 0);
    EXPECT_EQ(chat.countLines("send text="), 0);
}

}  // namespace
}  // namespace fl::shell_test
