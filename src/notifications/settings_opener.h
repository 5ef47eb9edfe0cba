#pragma once

#include "ports/settings_panes.h"
#include "ports/workspace.h"

#include <string>

namespace fl {

// Opens the page where the user grants a permission: the desktop's own settings pane when the
// desktop has one we know, else the server's help page that explains it for this desktop.
class SettingsOpener {
public:
    static constexpr const char* ACCESSIBILITY_HELP_PATH = "/help/accessibility";
    static constexpr const char* NOTIFICATIONS_HELP_PATH = "/help/notifications";

    // `panes` may be null (no desktop settings); `helpHost` is the server's address.
    SettingsOpener(SettingsPanes* panes, Workspace& workspace, std::string helpHost)
        : panes_(panes), workspace_(workspace), helpHost_(std::move(helpHost)) {}

    void openAccessibilitySettings() { open(SettingsPane::accessibility, ACCESSIBILITY_HELP_PATH); }
    void openNotificationSettings() { open(SettingsPane::notifications, NOTIFICATIONS_HELP_PATH); }

private:
    void open(SettingsPane pane, const char* helpPath);

    SettingsPanes* panes_;
    Workspace& workspace_;
    std::string helpHost_;
};

}  // namespace fl
