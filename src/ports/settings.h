#pragma once

#include "ports/setting_value.h"

#include <optional>
#include <string>

namespace fl {

// The user's own preferences for this application. Writes are kept at once and persist.
class Settings {
public:
    virtual ~Settings() = default;

    virtual std::optional<SettingValue> value(const std::string& key) = 0;
    virtual void setValue(const std::string& key, SettingValue value) = 0;
    virtual void removeValue(const std::string& key) = 0;

    bool hasValue(const std::string& key) { return value(key).has_value(); }
    std::optional<bool> boolValue(const std::string& key) { return settingAsBool(value(key)); }
    std::optional<double> doubleValue(const std::string& key) { return settingAsDouble(value(key)); }
    std::optional<std::int64_t> intValue(const std::string& key) { return settingAsInt(value(key)); }
    std::optional<std::string> stringValue(const std::string& key) { return settingAsString(value(key)); }
};

// Read-only values an administrator set for this application.
class ManagedSettings {
public:
    virtual ~ManagedSettings() = default;

    // False when the administrator's store does not exist or cannot be opened.
    virtual bool isAvailable() = 0;
    virtual std::optional<SettingValue> value(const std::string& key) = 0;

    std::optional<double> doubleValue(const std::string& key) { return settingAsDouble(value(key)); }
    std::optional<bool> boolValue(const std::string& key) { return settingAsBool(value(key)); }
    std::optional<std::string> stringValue(const std::string& key) { return settingAsString(value(key)); }
};

}  // namespace fl
