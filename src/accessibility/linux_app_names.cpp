#include "accessibility/linux_app_names.h"

#include "accessibility/unicode_text.h"

#include <array>
#include <string>

namespace fl {

namespace {

constexpr std::array<LinuxAppName, 30> NAMES{{
    // Terminals.
    {"Gnome-terminal", "terminal"},
    {"konsole", "terminal"},
    {"Xfce4-terminal", "terminal"},
    {"XTerm", "terminal"},
    {"UXTerm", "terminal"},
    {"kitty", "terminal"},
    {"Alacritty", "terminal"},
    {"Tilix", "terminal"},
    // Editors with an integrated terminal.
    {"Code", "terminal"},
    {"code-oss", "terminal"},
    {"VSCodium", "terminal"},
    {"Cursor", "terminal"},
    // Chat.
    {"Slack", "slack"},
    {"discord", "chat"},
    {"teams-for-linux", "chat"},
    {"Microsoft Teams - Preview", "chat"},
    {"Element", "chat"},
    {"Signal", "chat"},
    {"TelegramDesktop", "chat"},
    {"Mattermost", "chat"},
    {"Zulip", "chat"},
    // Browsers: the Chromium family and Firefox.
    {"Google-chrome", "browser"},
    {"Chromium", "browser"},
    {"chromium-browser", "browser"},
    {"Brave-browser", "browser"},
    {"Microsoft-edge", "browser"},
    {"Vivaldi-stable", "browser"},
    {"Opera", "browser"},
    {"firefox", "browser"},
    {"firefox-esr", "browser"},
}};

}  // namespace

std::span<const LinuxAppName> linuxAppNames() { return NAMES; }

std::optional<std::string_view> linuxAppGroup(std::string_view name) {
    const std::string key = normalizeAppName(name);
    for (const auto& entry : NAMES) {
        if (normalizeAppName(entry.reportedName) == key) return entry.group;
    }
    return std::nullopt;
}

}  // namespace fl
