#pragma once

#include "ports/settings_panes.h"

#include <string>
#include <vector>

namespace fl::linux_port {

// The programs that show a settings pane on the desktop named by XDG_CURRENT_DESKTOP (a
// colon-separated list such as "ubuntu:GNOME"), in the order to try them; none for a desktop we
// do not know.
std::vector<std::vector<std::string>> settingsPaneCommands(const std::string& currentDesktop, SettingsPane pane);

// GNOME's and KDE's settings programs, chosen by XDG_CURRENT_DESKTOP.
class LinuxSettingsPanes : public SettingsPanes {
public:
    bool open(SettingsPane pane) override;
};

}  // namespace fl::linux_port
