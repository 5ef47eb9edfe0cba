#pragma once

#include "ports/setting_value.h"

#include <filesystem>
#include <optional>
#include <string>

namespace fl {

// The application's own bundle: its information keys and where its parts are.
class BundleInfo {
public:
    virtual ~BundleInfo() = default;

    // A value of the information dictionary ("ApiDomainUrl", "CFBundleShortVersionString"...).
    virtual std::optional<SettingValue> infoValue(const std::string& key) = 0;
    virtual std::filesystem::path bundlePath() = 0;
    // Nothing when the bundle has no resources folder.
    virtual std::optional<std::filesystem::path> resourcesPath() = 0;
    virtual std::filesystem::path executablePath() = 0;
    // An existing resource file `name` inside `subdirectory` of the resources; nothing when absent.
    virtual std::optional<std::filesystem::path> resourcePath(const std::string& name, const std::string& subdirectory) = 0;

    std::optional<std::string> infoString(const std::string& key) { return settingAsString(infoValue(key)); }
    std::optional<bool> infoBool(const std::string& key) {
        auto v = infoValue(key);
        if (v && std::holds_alternative<bool>(*v)) return std::get<bool>(*v);
        return std::nullopt;
    }
    std::optional<std::string> bundleIdentifier() { return infoString("CFBundleIdentifier"); }
};

}  // namespace fl
