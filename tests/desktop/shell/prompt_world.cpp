#include "prompt_world.h"

#include <X11/keysym.h>
#include <atspi/atspi.h>

#include <cctype>
#include <fstream>

namespace fl::shell_test {

namespace fs = std::filesystem;

namespace {

bool showing(AtspiAccessible* node) {
    AtspiStateSet* states = atspi_accessible_get_state_set(node);
    const bool shown = states && atspi_state_set_contains(states, ATSPI_STATE_SHOWING);
    if (states) g_object_unref(states);
    return shown;
}

std::string nameOf(AtspiAccessible* node) {
    gchar* name = atspi_accessible_get_name(node, nullptr);
    std::string out = name ? name : "";
    g_free(name);
    return out;
}

// Depth-first below `node`, showing branches only; a new reference to the match.
AtspiAccessible* findShowing(AtspiAccessible* node, const std::string& name, int depth) {
    if (depth > 40) return nullptr;
    const int n = atspi_accessible_get_child_count(node, nullptr);
    for (int i = 0; i < n; ++i) {
        AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, nullptr);
        if (!child) continue;
        if (showing(child)) {
            if (nameOf(child) == name) return child;
            if (AtspiAccessible* found = findShowing(child, name, depth + 1)) {
                g_object_unref(child);
                return found;
            }
        }
        g_object_unref(child);
    }
    return nullptr;
}

void describe(AtspiAccessible* node, int depth, std::string& out) {
    if (depth > 30 || out.size() > 20000) return;
    gchar* role = atspi_accessible_get_role_name(node, nullptr);
    out += std::string(static_cast<std::size_t>(depth) * 2, ' ') + (role ? role : "?") + " \"" + nameOf(node) + "\"" +
           (showing(node) ? "" : " (hidden)") + "\n";
    g_free(role);
    const int n = atspi_accessible_get_child_count(node, nullptr);
    for (int i = 0; i < n; ++i) {
        AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, nullptr);
        if (!child) continue;
        describe(child, depth + 1, out);
        g_object_unref(child);
    }
}

}  // namespace

std::string accessibleTreeOf(pid_t pid) {
    std::string out;
    AtspiAccessible* desktop = atspi_get_desktop(0);
    const int apps = atspi_accessible_get_child_count(desktop, nullptr);
    for (int a = 0; a < apps; ++a) {
        AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, a, nullptr);
        if (!app) continue;
        if (static_cast<pid_t>(atspi_accessible_get_process_id(app, nullptr)) == pid) describe(app, 0, out);
        g_object_unref(app);
    }
    g_object_unref(desktop);
    return out;
}

std::optional<ScreenRect> accessibleNamed(pid_t pid, const std::string& window, const std::string& name) {
    static const bool initialised = [] {
        atspi_init();
        atspi_set_timeout(2000, 8000);
        return true;
    }();
    (void)initialised;
    std::optional<ScreenRect> rect;
    AtspiAccessible* desktop = atspi_get_desktop(0);
    const int apps = atspi_accessible_get_child_count(desktop, nullptr);
    for (int a = 0; a < apps && !rect; ++a) {
        AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, a, nullptr);
        if (!app) continue;
        if (static_cast<pid_t>(atspi_accessible_get_process_id(app, nullptr)) == pid) {
            const int windows = atspi_accessible_get_child_count(app, nullptr);
            for (int w = 0; w < windows && !rect; ++w) {
                AtspiAccessible* top = atspi_accessible_get_child_at_index(app, w, nullptr);
                if (!top) continue;
                AtspiAccessible* found = nameOf(top) == window ? findShowing(top, name, 0) : nullptr;
                if (found) {
                    AtspiComponent* component = atspi_accessible_get_component_iface(found);
                    AtspiRect* extents =
                        component ? atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, nullptr) : nullptr;
                    if (extents && extents->width > 0 && extents->height > 0)
                        rect = ScreenRect{extents->x, extents->y, extents->width, extents->height};
                    if (extents) g_free(extents);
                    if (component) g_object_unref(component);
                    g_object_unref(found);
                }
                g_object_unref(top);
            }
        }
        g_object_unref(app);
    }
    g_object_unref(desktop);
    return rect;
}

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

std::optional<std::string> loggedText(const std::string& line, const std::string& what) {
    const std::string opening = what + " text=\"";
    const auto at = line.find(opening);
    if (at == std::string::npos || line.size() < at + opening.size() + 1 || line.back() != '"') return std::nullopt;
    const std::string escaped = line.substr(at + opening.size(), line.size() - at - opening.size() - 1);
    std::string text;
    for (std::size_t i = 0; i < escaped.size(); ++i) {
        if (escaped[i] != '\\' || i + 1 == escaped.size()) {
            text += escaped[i];
            continue;
        }
        const char c = escaped[++i];
        text += c == 'n' ? '\n' : c == 't' ? '\t' : c;
    }
    return text;
}

std::optional<std::string> fieldText(desktop_test::FixtureApp& app) {
    const auto lines = app.lines();
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
        if (auto text = loggedText(*it, "changed")) return text;
    return std::nullopt;
}

std::string logOf(desktop_test::FixtureApp& app) {
    std::string out;
    for (const auto& line : app.lines()) out += "  " + line + "\n";
    return out;
}

std::chrono::steady_clock::time_point loggedAt(const std::string& line) {
    return std::chrono::steady_clock::time_point(std::chrono::microseconds(std::stoll(line)));
}

std::optional<std::string> importFixtureConfig(const std::string& server, const fs::path& root,
                                               const std::string& chatClass) {
    nlohmann::json config = nlohmann::json::parse(R"({"monitoredApps": [
  {"id": "fixture-chat-gtk", "processName": "", "isEnabled": true, "targets": [
    {"id": "fixture-chat-gtk-1", "targetType": "Input",
     "selectors": [{"type": "Role", "operator": "Equals", "value": "AXTextField"}]},
    {"id": "fixture-chat-gtk-2", "targetType": "Submit",
     "selectors": [{"type": "Role", "operator": "Equals", "value": "AXButton"},
                   {"type": "Name", "operator": "Equals", "value": "Send"}]}]},
  {"id": "fixture-terminal", "processName": "Ferrowline Terminal", "isEnabled": true, "targets": [
    {"id": "fixture-terminal-1", "targetType": "Input",
     "selectors": [{"type": "Role", "operator": "Equals", "value": "AXTextArea"}]}]}],
 "secretRules": [{"id": "0190A2B4-0000-7000-8000-000000000001", "displayName": "API_KEY",
                  "regex": "AKIA[0-9A-Z]{16}"}]})");
    config["monitoredApps"][0]["processName"] = chatClass;
    const fs::path file = root / "config.json";
    std::ofstream(file) << config.dump(2);
    const auto [status, output] = run({server, "--data-dir", (root / "server").string(), "config", "import", file.string()});
    if (status != 0) return "config import exited with " + std::to_string(status) + ": " + output;
    return std::nullopt;
}

std::optional<std::string> startSignedInAgent(const std::string& agentPath, const std::string& serverUrl,
                                              const fs::path& root, const std::string& user,
                                              const std::string& password, TrayWatcher& watcher,
                                              std::unique_ptr<Child>& agent, std::string& why) {
    const auto environment = agentEnvironment(root, "");
    agent = std::make_unique<Child>(std::vector<std::string>{agentPath, "--server", serverUrl}, environment,
                                    root / "agent.log");
    if (!waitFor([] { return mappedWindowNamed("Ferrowline").has_value(); }) ||
        !waitFor([&] { return !watcher.items().empty(); })) {
        why = "no window or tray icon:\n" + agent->output();
        return std::nullopt;
    }
    const std::string item = watcher.items().back();
    // The sign-in the agent opens itself: only its link is used.
    if (const int status = run({agentPath, "--sign-in"}, environment).first; status != 0) {
        why = "asking for the sign-in page exited with " + std::to_string(status);
        return std::nullopt;
    }
    const std::string state = openedSignInState(root, serverUrl);
    if (state.empty()) {
        why = "the agent opened no sign-in page:\n" + agent->output();
        return std::nullopt;
    }
    const std::string link = signInAsBrowser(serverUrl, user, password, state, root / "cookies.txt");
    if (!link.starts_with("ferrowline://auth?token=")) {
        why = "the server's page gave no sign-in link: " + link;
        return std::nullopt;
    }
    if (const int status = run({agentPath, link}, environment).first; status != 0) {
        why = "forwarding the link exited with " + std::to_string(status);
        return std::nullopt;
    }
    if (!waitFor([&] {
            for (const auto& label : watcher.menuLabels(item))
                if (label.starts_with("Send Secret Securely")) return true;
            return false;
        })) {
        why = "the tray menu never showed the signed-in rows:\n" + agent->output();
        return std::nullopt;
    }
    return item;
}

bool waitUntilProtecting(Child& agent, int apps, std::chrono::milliseconds limit) {
    const std::string updated = "Successfully updated rules for " + std::to_string(apps) + " apps";
    return waitFor(
        [&] {
            const std::string log = agent.output();
            return log.find("Fully Operational") != std::string::npos && log.find(updated) != std::string::npos;
        },
        limit);
}

bool agentWatches(const std::string& agentLog, const std::string& key) {
    const std::string line = "Active app set to ";
    const auto at = agentLog.rfind(line);
    return at != std::string::npos && agentLog.compare(at + line.size(), key.size() + 1, key + "\n") == 0;
}

namespace {

std::size_t countOf(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

}  // namespace

bool waitUntilIntercepting(desktop_test::FixtureApp& app, desktop_test::User& user, Child& agent) {
    const std::string passed = "Content safe. Re-injecting.";
    for (int attempt = 0; attempt < 20; ++attempt) {
        const auto before = countOf(agent.output(), passed);
        const auto from = app.lineCount();
        typeAsPerson(user, "hello");
        if (!app.waitForLine("changed text=", from)) return false;
        user.key(XK_Return);
        if (!app.waitForLine("activate text=", from)) return false;
        if (waitFor([&] { return countOf(agent.output(), passed) > before; }, 2s)) return true;
    }
    return false;
}

std::optional<std::chrono::steady_clock::time_point> pressPromptControl(pid_t agent, const std::string& title,
                                                                        std::chrono::milliseconds limit) {
    std::optional<ScreenRect> control;
    if (!waitFor([&] { return (control = accessibleNamed(agent, "Ferrowline Prompt", title)).has_value(); }, limit))
        return std::nullopt;
    desktop_test::User user;
    const auto at = std::chrono::steady_clock::now();
    user.click(control->centreX(), control->centreY());
    return at;
}

std::vector<std::string> notificationTitles() {
    std::vector<std::string> titles;
    const char* log = std::getenv("FL_NOTIFY_LOG");
    if (!log) return titles;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
        const auto entry = nlohmann::json::parse(line, nullptr, false);
        if (entry.is_object() && entry.contains("summary") && entry["summary"].is_string())
            titles.push_back(entry["summary"].get<std::string>());
    }
    return titles;
}

nlohmann::json serverIncidents(const std::string& server, const fs::path& root) {
    const auto [status, output] = run({server, "--data-dir", (root / "server").string(), "incidents", "list", "--json"});
    if (status != 0) return nullptr;
    return nlohmann::json::parse(output, nullptr, false);
}

}  // namespace fl::shell_test
