#pragma once

#include "ports/file_watcher.h"

#include <filesystem>
#include <functional>
#include <optional>

namespace fl {

// Follows the status file that the companion browser extension writes ({"installed": bool,
// "connected": bool}), through its folder (the file created later, or replaced by a rename) and
// the file itself. Main executor only.
class ExtensionPresenceWatcher {
public:
    static constexpr const char* STATUS_FILE_NAME = "extension_status.json";

    ExtensionPresenceWatcher(FileWatcher& files, std::filesystem::path statusURL)
        : files_(files), statusURL_(std::move(statusURL)) {}

    const std::filesystem::path& statusURL() const { return statusURL_; }
    bool isInstalled() const { return isInstalled_; }
    bool isConnected() const { return isConnected_; }
    bool isWatchingDirectory() const { return directorySource_.has_value(); }
    bool isWatchingFile() const { return statusSource_.has_value(); }

    // Called with (installed, connected) after every successful read, changed or not.
    void setOnChange(std::function<void(bool, bool)> fn) { onChange_ = std::move(fn); }

    // Reads the file; an unreadable or malformed one leaves the last known values.
    void readStatus();
    void watchDirectory();
    // (Re)watches the file itself; nothing while it does not exist.
    void watchFile();

private:
    FileWatcher& files_;
    std::filesystem::path statusURL_;
    bool isInstalled_ = false;
    bool isConnected_ = false;
    std::function<void(bool, bool)> onChange_;
    std::optional<Subscription> directorySource_;
    std::optional<Subscription> statusSource_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace fl
