#include "server/default_config.h"

#include <string>
#include <utility>
#include <vector>

namespace fl::server {
namespace {

// What a monitored application's fields and send controls look like, by kind of application.
enum class Kind { fixtureChat, terminal, editor, web };

struct DefaultApp {
    const char* id;
    const char* processName;  // the window class the Linux agent reports
    Kind kind;
};

// Every monitored application of a fresh server, one row each; the targets come from its kind.
// Browsers and the chat apps built on Chromium (Electron) are all `web`: one input target matches
// every field a page can be typed into (textarea, input, contenteditable editors), which the
// Linux agent reports as "AXTextField" or "AXTextArea". Only an application's first input target
// is consulted, so that one target must cover them all.
constexpr DefaultApp DEFAULT_APPS[] = {
    {"fixture-chat-gtk", "Ferrowline Chat GTK", Kind::fixtureChat},
    {"fixture-chat-qt", "Ferrowline Chat Qt", Kind::fixtureChat},
    {"fixture-terminal", "Ferrowline Terminal", Kind::terminal},
    {"slack", "Slack", Kind::web},
    {"discord", "Discord", Kind::web},
    {"element", "Element", Kind::web},
    {"signal", "Signal", Kind::web},
    {"telegram", "TelegramDesktop", Kind::web},
    {"mattermost", "Mattermost", Kind::web},
    {"teams", "teams-for-linux", Kind::web},
    {"zulip", "Zulip", Kind::web},
    {"gnome-terminal", "Terminal", Kind::terminal},
    {"gnome-terminal-legacy", "Gnome-terminal", Kind::terminal},
    {"konsole", "Konsole", Kind::terminal},
    {"xterm", "XTerm", Kind::terminal},
    {"alacritty", "Alacritty", Kind::terminal},
    {"kitty", "kitty", Kind::terminal},
    {"tilix", "Tilix", Kind::terminal},
    {"xfce4-terminal", "Xfce4-terminal", Kind::terminal},
    {"vscode", "Code", Kind::editor},
    {"cursor", "Cursor", Kind::editor},
    {"gedit", "Text Editor", Kind::editor},
    {"kate", "Kate", Kind::editor},
    {"firefox", "Firefox", Kind::web},
    {"chrome", "Google-chrome", Kind::web},
    {"chromium", "Chromium", Kind::web},
    // The same applications under the window classes of other builds and channels.
    {"microsoft-teams---preview", "Microsoft Teams - Preview", Kind::web},
    {"uxterm", "UXTerm", Kind::terminal},
    {"code-oss", "code-oss", Kind::editor},
    {"vscodium", "VSCodium", Kind::editor},
    {"firefox-esr", "firefox-esr", Kind::web},
    {"chromium-browser", "chromium-browser", Kind::web},
    {"brave-browser", "Brave-browser", Kind::web},
    {"microsoft-edge", "Microsoft-edge", Kind::web},
    {"vivaldi-stable", "Vivaldi-stable", Kind::web},
    {"opera", "Opera", Kind::web},
};

nlohmann::json selector(const char* type, const char* op, const char* value) {
    return {{"type", type}, {"operator", op}, {"value", value}};
}

// The targets of a kind, each a (targetType, selectors) pair, in the order they are consulted.
std::vector<std::pair<const char*, nlohmann::json>> targetsOf(Kind kind) {
    using nlohmann::json;
    const json sendByDescription =
        json::array({selector("Role", "Equals", "AXButton"), selector("Description", "Contains", "Send")});
    const json sendByName = json::array({selector("Role", "Equals", "AXButton"), selector("Name", "StartsWith", "Send")});
    switch (kind) {
        case Kind::fixtureChat:
            return {{"Input", json::array({selector("Role", "Equals", "AXTextField")})},
                    {"Input", json::array({selector("Role", "Equals", "AXTextArea")})},
                    {"Submit", json::array({selector("Role", "Equals", "AXButton"), selector("Name", "Equals", "Send")})}};
        case Kind::terminal:
            return {{"Input", json::array({selector("Role", "Equals", "AXTextArea")})}};
        case Kind::editor:
            return {{"Input", json::array({selector("Role", "Equals", "AXTextArea")})},
                    {"Submit", sendByDescription},
                    {"Submit", sendByName}};
        case Kind::web:
            // "AXTextField" and "AXTextArea" alike.
            return {{"Input", json::array({selector("Role", "StartsWith", "AXText")})},
                    {"Submit", sendByDescription},
                    {"Submit", sendByName}};
    }
    return {};
}

}  // namespace

nlohmann::json defaultMonitoredApps() {
    nlohmann::json apps = nlohmann::json::array();
    for (const DefaultApp& app : DEFAULT_APPS) {
        nlohmann::json targets = nlohmann::json::array();
        int n = 0;
        for (auto& [type, selectors] : targetsOf(app.kind)) {
            targets.push_back({{"id", std::string(app.id) + "-" + std::to_string(++n)},
                               {"targetType", type},
                               {"selectors", std::move(selectors)}});
        }
        apps.push_back({{"id", app.id}, {"processName", app.processName}, {"isEnabled", true}, {"targets", targets}});
    }
    return apps;
}

}  // namespace fl::server
