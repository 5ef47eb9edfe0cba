#pragma once

namespace fl {

enum class SettingsPane { accessibility, notifications };

// The desktop's own settings pages for the permissions the agent needs.
class SettingsPanes {
public:
    virtual ~SettingsPanes() = default;
    // Opens the pane; false when this desktop has no such page (or it could not be started), so
    // the caller can show its own help instead.
    virtual bool open(SettingsPane pane) = 0;
};

}  // namespace fl
