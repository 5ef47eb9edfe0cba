/*
 * Starts a real terminal program on the X desktop and reads it back through the AT-SPI
 * accessibility tree. The constructor launches the program, waits for a managed window of the
 * app's WM_CLASS and keeps that window's process id. screen() then searches the desktop's
 * applications for that process and returns the text of the first terminal-role element; the
 * prompt wait, waitForScreen, waitUntilGone and type all poll it. Tree walks stop below depth 30
 * and release every child they fetch, and the destructor ends the program with SIGTERM, then
 * SIGKILL after 5 s.
 */
#include "terminal_session.h"

#include "linux/x11_connection.h"

#include <atspi/atspi.h>

#include <X11/keysym.h>

#include <algorithm>
#include <utility>

namespace fl::realapps {

namespace fs = std::filesystem;

namespace {

// Depth-first: the text of the first element with the terminal role under `node`.
std::optional<std::string> terminalTextUnder(AtspiAccessible* node, int depth) {
    // Past depth 30 a branch is abandoned, which bounds the recursion however deep the tree is.
    if (!node || depth > 30) return std::nullopt;
    GError* error = nullptr;
    const AtspiRole role = atspi_accessible_get_role(node, &error);
    // A failed role query makes this whole subtree count as unreadable instead of being searched
    // further.
    if (error) {
        g_error_free(error);
        return std::nullopt;
    }
    if (role == ATSPI_ROLE_TERMINAL) {
        AtspiText* text = atspi_accessible_get_text_iface(node);
        if (!text) return std::nullopt;
        // Konsole counts its screen in cells while its text also holds a line break per row, so
        // one read of `count` characters cuts the last rows off; read up to the caret and from
        // it (Konsole repeats the character at the caret in both halves, which does not matter
        // for what the tests look for).
        const gint count = atspi_text_get_character_count(text, nullptr);
        // A negative caret offset is clamped to 0, so the first range is empty and the second
        // reads the whole count.
        const gint caret = std::max(0, atspi_text_get_caret_offset(text, nullptr));
        std::optional<std::string> out;
        // Empty ranges are skipped; with caret 0 and count 0 both are skipped and the result stays
        // nullopt, which screen() callers treat as not yet readable.
        for (auto [from, to] : {std::pair{0, caret}, std::pair{caret, count}}) {
            gchar* part = from < to ? atspi_text_get_text(text, from, to, nullptr) : nullptr;
            if (part) out = out.value_or("") + part;
            g_free(part);
        }
        g_object_unref(text);
        return out;
    }
    const gint n = atspi_accessible_get_child_count(node, nullptr);
    for (gint i = 0; i < n; ++i) {
        AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, nullptr);
        // The child reference is released whether or not it held the text; the first match in
        // child order wins.
        auto found = terminalTextUnder(child, depth + 1);
        if (child) g_object_unref(child);
        if (found) return found;
    }
    return std::nullopt;
}

// Depth-first: true when `node` or a descendant within 30 levels has an accessible name exactly
// equal to `name`.
bool showsName(AtspiAccessible* node, const std::string& name, int depth) {
    if (!node || depth > 30) return false;
    gchar* label = atspi_accessible_get_name(node, nullptr);
    const bool match = label && name == label;
    g_free(label);
    if (match) return true;
    const gint n = atspi_accessible_get_child_count(node, nullptr);
    for (gint i = 0; i < n; ++i) {
        AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, nullptr);
        const bool found = showsName(child, name, depth + 1);
        if (child) g_object_unref(child);
        if (found) return true;
    }
    return false;
}

}  // namespace

bool TerminalSession::programShows(int pid, const std::string& name) {
    // atspi_init runs once, on the first call; if it failed, every later call returns false.
    static const bool ready = atspi_init() >= 0;
    if (!ready) return false;
    AtspiAccessible* desktop = atspi_get_desktop(0);
    bool shown = false;
    const gint apps = atspi_accessible_get_child_count(desktop, nullptr);
    for (gint i = 0; i < apps && !shown; ++i) {
        AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
        if (!app) continue;
        // Only the application whose process id equals `pid` is searched, and the loop stops once
        // it shows the name.
        if (atspi_accessible_get_process_id(app, nullptr) == static_cast<guint>(pid)) shown = showsName(app, name, 0);
        g_object_unref(app);
    }
    g_object_unref(desktop);
    return shown;
}

TerminalSession::TerminalSession(const TerminalApp& app, const fs::path& home, const fs::path& history) {
    fs::create_directories(home);
    // The shell gets HISTFILE set to `history`; the program's output goes to <home>/<name>.log and
    // is quoted in start errors.
    process_ = std::make_unique<shell_test::Child>(
        app.command, std::map<std::string, std::string>{{"HISTFILE", history.string()}},
        home / (app.name + ".log"));
    auto x = linux_port::XConnection::open();
    if (!x) {
        startError_ = "no X display";
        return;
    }
    // Some terminals hand their window to a server process: the window's class finds it.
    const bool found = shell_test::waitFor(
        [&] {
            for (Window w : x->clientList()) {
                // The first managed window of the class wins; a window without a pid leaves
                // pidOfApp_ at 0, and screen() then always returns nullopt.
                if (x->windowClass(w) == app.windowClass && x->isManaged(w)) {
                    window_ = w;
                    pidOfApp_ = x->pidOfWindow(w).value_or(0);
                    return true;
                }
            }
            return false;
        },
        30s);
    if (!found) {
        startError_ = "no managed window of class " + app.windowClass + ":\n" + process_->output();
        return;
    }
    accessible_ = app.accessible;
    // Terminals that expose no text skip the prompt wait, so finding the window is enough for an
    // empty startError.
    if (!accessible_) return;
    // A shell is ready once its prompt shows.
    if (!shell_test::waitFor([&] {
            const auto text = screen();
            // Any "$ " or "# " anywhere counts, e.g. "user@host:~$ ".
            return text && (text->find("$ ") != std::string::npos || text->find("# ") != std::string::npos);
        }, 30s))
        startError_ = "no shell prompt on the screen: " + screen().value_or("<no accessible terminal>");
}

TerminalSession::~TerminalSession() {
    if (process_ && process_->running()) {
        process_->signal(SIGTERM);
        if (!process_->wait(5s)) process_->signal(SIGKILL);
    }
}

std::optional<std::string> TerminalSession::screen() const {
    static const bool ready = atspi_init() >= 0;
    if (!ready || pidOfApp_ == 0) return std::nullopt;
    AtspiAccessible* desktop = atspi_get_desktop(0);
    std::optional<std::string> text;
    const gint apps = atspi_accessible_get_child_count(desktop, nullptr);
    for (gint i = 0; i < apps && !text; ++i) {
        AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
        if (!app) continue;
        if (atspi_accessible_get_process_id(app, nullptr) == static_cast<guint>(pidOfApp_))
            text = terminalTextUnder(app, 0);
        g_object_unref(app);
    }
    g_object_unref(desktop);
    return text;
}

// An unreadable screen counts as empty text here.
bool TerminalSession::waitForScreen(const std::string& needle, std::chrono::milliseconds limit) const {
    return shell_test::waitFor([&] { return screen().value_or("").find(needle) != std::string::npos; }, limit);
}

bool TerminalSession::waitUntilGone(const std::string& needle, std::chrono::milliseconds limit) const {
    return shell_test::waitFor(
        [&] {
            const auto text = screen();
            // An unreadable screen never counts as gone.
            return text && text->find(needle) == std::string::npos;
        },
        limit);
}

bool TerminalSession::type(const std::string& text) {
    e2e::typeAsPerson(user_, text);
    // Without accessible text nothing can be read back, so typing always reports success.
    return !accessible_ || waitForScreen(text);
}

std::chrono::system_clock::time_point TerminalSession::pressReturn() {
    // The time is taken before the key is sent, so measured delays include key delivery.
    const auto pressed = std::chrono::system_clock::now();
    user_.key(XK_Return);
    return pressed;
}

bool TerminalSession::exitShell(std::chrono::milliseconds limit) {
    if (!type("exit")) return false;
    pressReturn();
    // The process exiting, or else its window no longer being managed, both count; the second wait
    // can add up to another `limit`.
    return process_->wait(limit).has_value() ||
           shell_test::waitFor([&] {
               auto x = linux_port::XConnection::open();
               return x && !x->isManaged(window_);
           }, limit);
}

}  // namespace fl::realapps
