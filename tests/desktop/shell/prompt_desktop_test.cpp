// The real program's secure-link panel: signed in against a real server, the tray row "Send
// Secret Securely" opens it, the user types a secret and presses Return, the link is made through
// the server and is on the CLIPBOARD, Return on "Copy Link" closes the panel, and the link opens
// in a browser on the server's page once. And the violation prompt over the GTK fixture chat app:
// a key typed there and Return pressed is held back, and the prompt appears without taking the focus;
// then each choice of the prompt in the chat app and the terminal.

#include "headless_browser.h"
#include "prompt_world.h"
#include "runtime/hash.h"
#include "secure_share/secret_encryption.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <regex>
#include <sstream>
#include <variant>

#include <sys/stat.h>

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

    // The program started and signed in through a forwarded link; its tray item.
    std::string startSignedIn(TrayWatcher& watcher) {
        std::string why;
        const auto item = startSignedInAgent(FL_AGENT, serverUrl_, root_, "tester", PASSWORD, watcher, agent_, why);
        EXPECT_TRUE(item) << why;
        return item.value_or("");
    }

    void importFixtureConfig(const std::string& chatClass) {
        const auto error = shell_test::importFixtureConfig(FL_SERVER, root_, chatClass);
        ASSERT_FALSE(error) << *error;
    }

    // Signed in, running, and the server's targets for the two fixture apps in place.
    void startProtected(TrayWatcher& watcher) {
        ASSERT_FALSE(startSignedIn(watcher).empty());
        ASSERT_TRUE(waitUntilProtecting(*agent_, 2)) << agent_->output();
    }

    // The fixture window in front, and the agent watching it as the app `key` (normalised name)
    // and holding back its Return. (The window manager may have handed it the focus as it
    // appeared, before this call.)
    void focus(desktop_test::FixtureApp& app, desktop_test::User& user, const std::string& key) {
        ASSERT_TRUE(user.activate(app.window()));
        ASSERT_EQ(activeWindow(), app.window());
        ASSERT_TRUE(waitFor([&] { return agentWatches(agent_->output(), key); })) << agent_->output();
        ASSERT_TRUE(waitUntilIntercepting(app, user, *agent_)) << logOf(app) << agent_->output();
    }

    // Presses a control of the prompt as a person does: where it shows, with the mouse.
    void press(const std::string& title) {
        ASSERT_TRUE(pressPromptControl(agent_->pid(), title)) << "no control \"" << title << "\" showing\n"
                                                              << agent_->output();
    }

    nlohmann::json incidents() { return serverIncidents(FL_SERVER, root_); }

    // The rows whose snippet hash is that of `text`.
    std::vector<nlohmann::json> incidentsFor(const std::string& text) {
        const std::string hash = sha256Hex(text);
        std::vector<nlohmann::json> rows;
        const auto all = incidents();
        if (all.is_array())
            for (const auto& row : all)
                if (row.value("snippetHash", "") == hash) rows.push_back(row);
        return rows;
    }

    // One read of a secure link's share through the server's API: the HTTP status, and the
    // secret when what came back decrypts with the key in the link's fragment.
    std::pair<int, std::optional<std::string>> openShare(const std::string& link) {
        const std::string prefix = serverUrl_ + "/secret-share/";
        const auto hash = link.find('#');
        if (!link.starts_with(prefix) || hash == std::string::npos) return {-1, std::nullopt};
        const std::string id = link.substr(prefix.size(), hash - prefix.size());
        // The page proves the key with its hash before the server gives the share out; so do we.
        const auto [status, answer] = run({"/usr/bin/curl", "-s", "-w", "\n%{http_code}",
                                           serverUrl_ + "/api/secret-shares/" + id +
                                               "?verifier=" + shareKeyVerifier(link.substr(hash + 1))});
        const auto newline = answer.rfind('\n');
        if (status != 0 || newline == std::string::npos) return {-1, std::nullopt};
        const int code = std::atoi(answer.c_str() + newline + 1);
        const auto body = nlohmann::json::parse(answer.substr(0, newline), nullptr, false);
        if (!body.is_object() || !body.contains("ciphertext") || !body.contains("iv")) return {code, std::nullopt};
        const auto secret = CryptoProvider::decrypt(body["ciphertext"].get<std::string>(), body["iv"].get<std::string>(),
                                                    link.substr(hash + 1));
        if (const auto* text = std::get_if<std::string>(&secret)) return {code, *text};
        return {code, std::nullopt};
    }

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

    // The link in a browser: the server's page decrypts it with the key from the fragment, once,
    // and only when asked to.
    fl::test::HeadlessBrowser browser(FL_CHROMIUM);
    browser.open(*copied);
    EXPECT_EQ(browser.eval("document.body.getAttribute('data-state')"), "ready");
    EXPECT_EQ(browser.eval("document.body.innerText").get<std::string>().find("hunter2-desktop"), std::string::npos);
    browser.clickOn("#reveal");
    ASSERT_TRUE(browser.waitFor("document.body.getAttribute('data-state') === 'shown'"))
        << browser.eval("document.body.innerText").dump();
    EXPECT_EQ(browser.eval("document.getElementById('secret').textContent"), "hunter2-desktop");
    browser.open("about:blank");
    browser.open(*copied);
    browser.clickOn("#reveal");
    ASSERT_TRUE(browser.waitFor("document.body.getAttribute('data-state') === 'gone'"))
        << browser.eval("document.body.innerText").dump();
    EXPECT_EQ(browser.eval("document.body.innerText").get<std::string>().find("hunter2-desktop"), std::string::npos);
}

TEST_F(PromptDesktop, TheGlobalShortcutOpensTheStandalonePanel) {
    TrayWatcher watcher;
    ASSERT_FALSE(startSignedIn(watcher).empty());
    ASSERT_TRUE(waitFor([&] { return agent_->output().find("Input Tap Created") != std::string::npos; }))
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
    importFixtureConfig("Ferrowline Chat GTK");
    TrayWatcher watcher;
    startProtected(watcher);
    if (HasFatalFailure()) return;

    desktop_test::FixtureApp chat("fl-fixture-chat-gtk");
    ASSERT_TRUE(chat.started()) << chat.startError();
    desktop_test::User user;
    focus(chat, user, "ferrowline chat gtk");
    if (HasFatalFailure()) return;

    const std::string secret = "AKIAQ7R2M5X9T3W8L4ZB";
    const auto from = chat.lineCount();
    typeAsPerson(user, secret);
    ASSERT_TRUE(chat.waitForLine("changed text=\"" + secret + "\"")) << agent_->output();
    const auto pressed = std::chrono::steady_clock::now();
    user.key(XK_Return);
    std::optional<unsigned long> prompt;
    ASSERT_TRUE(waitFor([&] { return (prompt = mappedWindowNamed("Ferrowline Prompt")).has_value(); }))
        << "chat app:\n" << logOf(chat) << agent_->output();
    const auto visible = std::chrono::steady_clock::now();
    std::printf("figure: return_to_prompt_visible_ms=%.1f\n",
                std::chrono::duration<double, std::milli>(visible - pressed).count());

    // Shown over the chat window, not in its place: the user's focus stays where they typed.
    EXPECT_EQ(activeWindow(), chat.window());
    // The message was held back: the field never sent, and still holds the text.
    EXPECT_EQ(chat.countLines("activate text=", from), 0) << agent_->output();
    EXPECT_EQ(chat.countLines("send text=", from), 0) << agent_->output();
    for (const auto& line : chat.lines()) {
        if (line.find("activate") != std::string::npos || line.find("send ") != std::string::npos)
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
    EXPECT_EQ(activeWindow(), chat.window());

    // The configuration names no group for this app and no policy names its window class, so the
    // rules for other monitored apps apply (the secure options are offered). Its close button
    // closes it: the chat window has the focus back, and the message stays unsent.
    press("Close");
    if (HasFatalFailure()) return;
    EXPECT_TRUE(waitFor([] { return !mappedWindowNamed("Ferrowline Prompt").has_value(); })) << agent_->output();
    EXPECT_TRUE(waitFor([&] { return activeWindow() == chat.window(); })) << activeWindow();
    EXPECT_EQ(chat.countLines("activate text=", from), 0);
    EXPECT_EQ(chat.countLines("send text=", from), 0);
}

// Each choice of the prompt over the chat app: what the app then holds or sends, and the
// incident the server gets. The fixture chat poses as Slack, a chat app that the built-in policy
// covers, so the prompt offers its remedies.
TEST_F(PromptDesktop, EachChoiceInTheChatAppRewritesOrSendsTheMessageAndIsRecorded) {
    importFixtureConfig("Slack");
    TrayWatcher watcher;
    startProtected(watcher);
    if (HasFatalFailure()) return;

    enum class Field { sent, kept, redacted, link, redactedWithLink };
    struct Choice {
        std::string name;
        std::string before;  // typed ahead of the key; empty: the message is the key alone
        std::string key;
        std::vector<std::string> presses;
        Field field;
        std::optional<std::string> incident;  // the row's action, none when nothing is recorded
    };
    const std::vector<Choice> choices = {
        {"Proceed Anyway", "", "AKIAQ7R2M5X9T3W8L4ZB", {"Proceed Anyway"}, Field::sent, "Ignored submission"},
        {"Send Securely", "", "AKIAH4K8P2V6N1C5J9XD", {"Send Securely"}, Field::link, std::nullopt},
        // The panel's close button: no choice, so the message stays typed and unsent.
        {"Close", "my key is ", "AKIAW5N9C3J7P1X4K8QB", {"Close"}, Field::kept, std::nullopt},
        {"Redact Now", "my key is ", "AKIAT3F7B1Q5M9W2R6YE", {"Secure options", "Redact Now"}, Field::redacted,
         "Redacted submission"},
        {"Secure & Replace", "my key is ", "AKIAL8D2G6S1V5Z9N3UF", {"Secure options", "Secure & Replace"},
         Field::redactedWithLink, "Secure share submission"},
    };
    const std::size_t notifiedBefore = notificationTitles().size();
    desktop_test::FixtureApp chat("fl-fixture-chat-gtk", {"--class=Slack"});
    ASSERT_TRUE(chat.started()) << chat.startError();
    desktop_test::User user;
    focus(chat, user, "slack");
    if (HasFatalFailure()) return;
    for (const auto& c : choices) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(user.activate(chat.window()));
        // An empty field to start from, as after sending.
        if (const auto text = fieldText(chat); text && !text->empty()) {
            user.key(XK_a, {XK_Control_L});
            user.key(XK_BackSpace);
            ASSERT_TRUE(waitFor([&] { return fieldText(chat) == std::string(); }));
        }
        const auto from = chat.lineCount();
        const std::string message = c.before + c.key;
        typeAsPerson(user, message);
        ASSERT_TRUE(chat.waitForLine("changed text=\"" + message + "\"", from)) << agent_->output();
        user.key(XK_Return);
        ASSERT_TRUE(waitFor([] { return mappedWindowNamed("Ferrowline Prompt").has_value(); }))
            << "chat app:\n" << logOf(chat) << agent_->output();
        EXPECT_EQ(activeWindow(), chat.window());
        for (const auto& title : c.presses) {
            press(title);
            if (HasFatalFailure()) return;
        }
        EXPECT_TRUE(waitFor([] { return !mappedWindowNamed("Ferrowline Prompt").has_value(); })) << agent_->output();

        std::string link;
        if (c.field == Field::sent) {
            // Let through as typed: the app sent it.
            ASSERT_TRUE(chat.waitForLine("activate text=\"" + message + "\"", from)) << agent_->output();
        } else if (c.field == Field::kept) {
            EXPECT_FALSE(chat.waitForLine("activate text=", from, 1s)) << agent_->output();
            EXPECT_EQ(chat.countLines("send text=", from), 0);
            EXPECT_EQ(fieldText(chat), message);
        } else {
            // Rewritten in place and not sent: the user reads it and sends it with a new Return.
            ASSERT_TRUE(waitFor(
                [&] {
                    const auto text = fieldText(chat);
                    if (!text || *text == message || text->empty()) return false;
                    if (c.field == Field::redacted) return *text == c.before + " [REDACTED_API_KEY]";
                    const std::string start = c.before + (c.field == Field::redactedWithLink ? " [" : "");
                    if (!text->starts_with(start + serverUrl_ + "/secret-share/")) return false;
                    link = text->substr(start.size(), text->size() - start.size() -
                                                          (c.field == Field::redactedWithLink ? 1 : 0));
                    return c.field == Field::link || text->back() == ']';
                },
                15s))
                << (fieldText(chat) ? *fieldText(chat) : "<no text>") << "\n"
                << agent_->output();
            EXPECT_EQ(chat.countLines("activate text=", from), 0);
            EXPECT_EQ(chat.countLines("send text=", from), 0);
            EXPECT_EQ(fieldText(chat)->find(c.key), std::string::npos);
        }
        if (!link.empty() && c.field == Field::link) {
            // The recipient opens the sent link in a browser: the page shows the key it replaced,
            // once; a second visit finds it gone.
            fl::test::HeadlessBrowser browser(FL_CHROMIUM);
            for (const char* expected : {"shown", "gone"}) {
                SCOPED_TRACE(expected);
                browser.open("about:blank");
                browser.open(link);
                browser.clickOn("#reveal");
                ASSERT_TRUE(browser.waitFor(std::string("document.body.getAttribute('data-state') === '") + expected + "'"))
                    << browser.eval("document.body.innerText").dump();
                const auto shown = browser.eval("document.body.innerText").get<std::string>();
                if (std::string(expected) == "shown") {
                    EXPECT_EQ(browser.eval("document.getElementById('secret').textContent"), c.key);
                } else {
                    EXPECT_EQ(shown.find(c.key), std::string::npos) << shown;
                }
            }
        } else if (!link.empty()) {
            // The link opens once, on the key it replaced.
            EXPECT_EQ(openShare(link), (std::pair<int, std::optional<std::string>>{200, c.key})) << link;
            EXPECT_EQ(openShare(link).first, 404) << link;
        }

        if (c.incident) {
            std::vector<nlohmann::json> rows;
            ASSERT_TRUE(waitFor([&] { return !(rows = incidentsFor(message)).empty(); }, 15s))
                << incidents().dump(2) << agent_->output();
            ASSERT_EQ(rows.size(), 1u);
            EXPECT_EQ(rows[0].value("actionTaken", ""), *c.incident);
            EXPECT_EQ(rows[0].value("appName", ""), "slack");
            EXPECT_EQ(rows[0].value("username", ""), "tester");
            EXPECT_EQ(rows[0].dump().find(c.key), std::string::npos) << "the key itself reached the server";
        } else {
            EXPECT_TRUE(incidentsFor(message).empty()) << incidents().dump(2);
        }
    }

    // The one-time tips: one for letting a secret through, one for the two secure links.
    const auto tips = [&] {
        const auto all = notificationTitles();
        return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(std::min(notifiedBefore, all.size())),
                                        all.end());
    };
    const auto count = [&](const std::string& title) {
        const auto shown = tips();
        return std::count(shown.begin(), shown.end(), title);
    };
    EXPECT_TRUE(waitFor([&] { return count("Action Logged") == 1 && count("Ferrowline Pro-Tip") == 1; }))
        << ::testing::PrintToString(tips());
}

// In the terminal: a key in a plain command is blocked ("Okay" leaves it unsent), and an export
// of a key is rewritten by "Secure & Replace" so that the shell reads the key from a private file
// and the key itself is neither on the screen nor run.
TEST_F(PromptDesktop, InTheTerminalOkayKeepsTheCommandUnsentAndSecureAndReplaceMovesTheKeyToAPrivateFile) {
    importFixtureConfig("Slack");
    TrayWatcher watcher;
    startProtected(watcher);
    if (HasFatalFailure()) return;
    desktop_test::FixtureApp terminal("fl-fixture-terminal");
    ASSERT_TRUE(terminal.started()) << terminal.startError();
    desktop_test::User user;
    focus(terminal, user, "ferrowline terminal");
    if (HasFatalFailure()) return;

    // Blocked: "Okay" closes the prompt and the command stays typed, not run.
    const std::string blockedKey = "AKIAP5N9C3X7K1M4V8QW";
    const auto blockedFrom = terminal.lineCount();
    typeAsPerson(user, "echo " + blockedKey);
    ASSERT_TRUE(waitFor([&] { return fieldText(terminal).value_or("").ends_with("$ echo " + blockedKey); }))
        << logOf(terminal) << agent_->output();
    user.key(XK_Return);
    ASSERT_TRUE(waitFor([] { return mappedWindowNamed("Ferrowline Prompt").has_value(); }))
        << "terminal:\n" << logOf(terminal) << agent_->output();
    EXPECT_TRUE(accessibleNamed(agent_->pid(), "Ferrowline Prompt", "Action Blocked").has_value());
    press("Okay");
    if (HasFatalFailure()) return;
    EXPECT_TRUE(waitFor([] { return !mappedWindowNamed("Ferrowline Prompt").has_value(); })) << agent_->output();
    EXPECT_TRUE(waitFor([&] { return activeWindow() == terminal.window(); }));
    EXPECT_EQ(terminal.countLines("activate text=", blockedFrom), 0);
    EXPECT_TRUE(fieldText(terminal)->ends_with("$ echo " + blockedKey));
    EXPECT_TRUE(incidentsFor("echo " + blockedKey).empty()) << incidents().dump(2);

    // Start a fresh line as a user would: erase what is typed.
    user.key(XK_u, {XK_Control_L});
    ASSERT_TRUE(terminal.waitForLine("erase line"));

    const std::string key = "AKIAR2W6Z1D5H9B3J7LT";
    const std::string command = "export AWS_ACCESS_KEY_ID=" + key;
    const auto typedFrom = terminal.lineCount();
    typeAsPerson(user, command);
    ASSERT_TRUE(terminal.waitForLine(command + "\"", typedFrom)) << agent_->output();
    user.key(XK_Return);
    ASSERT_TRUE(waitFor([] { return mappedWindowNamed("Ferrowline Prompt").has_value(); }))
        << "terminal:\n" << logOf(terminal) << agent_->output();
    const auto choiceFrom = terminal.lineCount();
    press("Secure & Replace");
    if (HasFatalFailure()) return;
    EXPECT_TRUE(waitFor([] { return !mappedWindowNamed("Ferrowline Prompt").has_value(); })) << agent_->output();

    // The typed line was erased, and the rewritten command pasted in its place.
    const auto pasted = terminal.waitForLine("paste text=", choiceFrom, std::chrono::seconds(15));
    ASSERT_TRUE(pasted) << logOf(terminal) << agent_->output();
    EXPECT_GE(terminal.countLines("erase line", choiceFrom), 1);
    const auto rewritten = loggedText(*pasted, "paste");
    ASSERT_TRUE(rewritten);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        *rewritten, m,
        std::regex(R"re(export AWS_ACCESS_KEY_ID="\$\(cat '(/\S+/fl_AWS_ACCESS_KEY_ID_\w{6})'\)"; /bin/rm -f '(\S+)';)re")))
        << *rewritten;
    EXPECT_EQ(m[1].str(), m[2].str());
    const fs::path secretFile = m[1].str();
    struct stat info {};
    ASSERT_EQ(::stat(secretFile.c_str(), &info), 0) << secretFile;
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(info.st_uid, ::getuid());
    EXPECT_EQ(readFile(secretFile), key);

    // The screen holds the rewritten command, never the key; nothing was run.
    ASSERT_TRUE(waitFor([&] {
        const auto text = fieldText(terminal);
        return text && text->ends_with(*rewritten);
    })) << (fieldText(terminal) ? *fieldText(terminal) : "");
    EXPECT_EQ(fieldText(terminal)->find(key), std::string::npos);
    EXPECT_EQ(terminal.countLines("activate text=", blockedFrom), 0);
    // The rewrite was read back from the terminal, and the server is told the key did not go out.
    std::vector<nlohmann::json> rows;
    ASSERT_TRUE(waitFor([&] { return !(rows = incidentsFor(command)).empty(); }, 15s))
        << incidents().dump(2) << agent_->output();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].value("actionTaken", ""), "Redacted submission");
    EXPECT_EQ(rows[0].dump().find(key), std::string::npos) << "the key itself reached the server";

    // Run by an interactive shell that keeps a history, the command sets the variable to the key
    // and removes the file; the history holds the command as rewritten, never the key.
    const fs::path history = root_ / "bash_history";
    const auto [status, value] =
        run({"/bin/bash", "--norc", "--noprofile", "-i"}, {{"HISTFILE", history.string()}},
            *rewritten + "\nprintf %s \"$AWS_ACCESS_KEY_ID\"\nhistory -a\nexit\n");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(value, key);
    EXPECT_FALSE(fs::exists(secretFile));
    const std::string kept = readFile(history);
    EXPECT_NE(kept.find(*rewritten), std::string::npos) << kept;
    EXPECT_EQ(kept.find(key), std::string::npos) << kept;
    fs::remove(secretFile);
}

}  // namespace
}  // namespace fl::shell_test
