#pragma once

#include "runtime/console.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace fl {

// Electron-based code editors expose their editor and terminal text to assistive technology only
// with their own accessibility support switched on; this turns it on (and silences the sounds
// and the terminal bell that come with it) in the editor's user settings file.
class ElectronAxBridge {
public:
    enum class BridgeError {
        settingsNotFound,
        unsupportedApplication,
        // The settings file exists but is not a JSON object even with comments allowed, or
        // cannot be read: it is left as it is rather than lose the user's settings.
        unreadableSettings,
        writeFailed,
    };

    // `configHome` is the folder that holds the editors' settings folders ("Code", "Cursor",
    // "VSCodium"); absent when the user has none.
    ElectronAxBridge(std::optional<std::filesystem::path> configHome, Console& console);

    // `appName` lower-cased, matched exactly. Nothing is returned when the settings are in place
    // (already, or now).
    std::optional<BridgeError> enableAccessibility(std::string_view appName);

    // The settings file of a supported editor, if `appName` is one.
    std::optional<std::filesystem::path> settingsFile(std::string_view appName) const;

    // $XDG_CONFIG_HOME, else $HOME/.config; absent when neither is set.
    static std::optional<std::filesystem::path> configHomeFromEnvironment();

private:
    std::optional<std::filesystem::path> configHome_;
    Console& console_;
};

}  // namespace fl
