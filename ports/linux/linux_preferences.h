#pragma once

#include "ports/bundle_info.h"
#include "ports/paths.h"
#include "ports/settings.h"

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <map>
#include <mutex>

namespace fl::linux_port {

// A stored value as JSON and back: booleans, integers, doubles and strings as themselves,
// bytes as {"$data": "<base64>"}. Other JSON (arrays, objects, null) has no setting form.
nlohmann::json settingToJson(const SettingValue& value);
std::optional<SettingValue> settingFromJson(const nlohmann::json& value);

// The user's preferences in $XDG_CONFIG_HOME/Ferrowline/defaults.json, kept in memory and
// written through at once (a temporary file renamed over the old one; folder 0700, file 0600).
class LinuxSettings : public Settings {
public:
    explicit LinuxSettings(std::filesystem::path file);
    // $XDG_CONFIG_HOME (default ~/.config)/Ferrowline/defaults.json
    static std::filesystem::path defaultFile();

    std::optional<SettingValue> value(const std::string& key) override;
    void setValue(const std::string& key, SettingValue value) override;
    void removeValue(const std::string& key) override;

private:
    void save();
    std::filesystem::path file_;
    std::mutex mutex_;
    std::map<std::string, SettingValue> values_;
};

// The administrator's read-only values: /etc/ferrowline/managed.json unless told otherwise.
class LinuxManagedSettings : public ManagedSettings {
public:
    explicit LinuxManagedSettings(std::filesystem::path file = "/etc/ferrowline/managed.json");
    bool isAvailable() override;
    std::optional<SettingValue> value(const std::string& key) override;

private:
    std::filesystem::path file_;
};

// The bundle folder: bin/<executable>, Resources/Info.json, Resources/...
class LinuxBundleInfo : public BundleInfo {
public:
    LinuxBundleInfo(std::filesystem::path bundlePath, std::filesystem::path executablePath);
    // The bundle around the running executable (/proc/self/exe is <bundle>/bin/<name>).
    static LinuxBundleInfo forRunningExecutable();

    std::optional<SettingValue> infoValue(const std::string& key) override;
    std::filesystem::path bundlePath() override { return bundle_; }
    std::optional<std::filesystem::path> resourcesPath() override;
    std::filesystem::path executablePath() override { return executable_; }
    std::optional<std::filesystem::path> resourcePath(const std::string& name, const std::string& subdirectory) override;

private:
    std::filesystem::path bundle_;
    std::filesystem::path executable_;
};

// $HOME, $XDG_DATA_HOME (default ~/.local/share) and $TMPDIR (default /tmp).
class LinuxPaths : public Paths {
public:
    std::filesystem::path homeDirectory() override;
    std::filesystem::path applicationSupportDirectory() override;
    std::filesystem::path temporaryDirectory() override;
};

}  // namespace fl::linux_port
