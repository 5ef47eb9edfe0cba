// The real program's secure-link panel: signed in against a real server, the tray row "Send
// Secret Securely" opens it, the user types a secret and presses Return, the link is made through
// the server and is on the CLIPBOARD, Return on "Copy Link" closes the panel, and the link opens
// in a browser on the server's page once.

#include "desktop_fixture.h"
#include "shell_harness.h"

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <gio/gio.h>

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

    std::map<std::string, std::string> environment() {
        return {{"PATH", (root_ / "bin").string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")},
                {"XDG_CONFIG_HOME", (root_ / "config").string()},
                {"XDG_DATA_HOME", (root_ / "data").string()},
                {"FERROWLINE_SYSTEM_CONFIG", (root_ / "etc" / "config.json").string()},
                {"FERROWLINE_ALERT_LOG", (root_ / "alerts.jsonl").string()},
                {"FERROWLINE_ALERT_ANSWERS", "Confirm Sign-In=0"},
                {"FERROWLINE_MODELS_DIR", (root_ / "no-models").string()},
                {"FERROW_ENGINE_CACHE_DIR", (root_ / "engine").string()}};
    }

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

}  // namespace
}  // namespace fl::shell_test
