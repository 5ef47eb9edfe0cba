#pragma once

#include "ports/notification_center.h"
#include "ui/agent_presentation.h"

#include <optional>

#include <string>
#include <vector>

namespace fl::ui {

// The status line of the tray menu.
struct MenuStatus {
    std::string text;
    Rgb color;
    friend bool operator==(const MenuStatus&, const MenuStatus&) = default;
};

MenuStatus menuStatus(const AgentView& view);

// One row of the tray menu. A section title is a row of its own (kind `section`).
struct MenuRow {
    enum class Kind { entry, section };
    Kind kind = Kind::entry;
    std::string id;
    std::string label;
    std::string description;
    std::string shortcut;
    bool enabled = true;
    friend bool operator==(const MenuRow&, const MenuRow&) = default;
};

// The rows in their order; "quit" is the footer and always last.
std::vector<MenuRow> menuRows(bool authenticated, bool automaticChecksEnabled, bool canCheckForUpdates);

// The tray icon's picture: a name the shell maps to an image. The two animation indexes pick the
// frame of the start-up and missing-permission animations.
std::string trayIconName(const AgentView& view, int animationIndex, int accessibilityAnimationIndex);

// The notification banner's message, when one is due (signed in only).
std::optional<std::string> notificationBanner(NotificationAuthorizationStatus status);

// The keychain banner's message: the session lives only in memory (the keychain refused it) while
// a session token is held.
std::optional<std::string> keychainBanner(bool keychainPermissionGranted, const std::optional<std::string>& sessionToken);

// The menu panel's height in points.
int menuPanelHeight(bool authenticated, bool automaticChecksEnabled);

}  // namespace fl::ui
