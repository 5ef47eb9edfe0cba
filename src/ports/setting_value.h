#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace fl {

// One stored preference or information-dictionary value.
using SettingValue = std::variant<bool, std::int64_t, double, std::string, std::vector<std::uint8_t>>;

// Lenient readings in the manner of user defaults: numbers count as booleans (non-zero is true)
// and the strings "true"/"yes"/"1" (any case) as true, "false"/"no"/"0" as false.
std::optional<bool> settingAsBool(const std::optional<SettingValue>& v);
// Integers and doubles; numeric strings are parsed.
std::optional<double> settingAsDouble(const std::optional<SettingValue>& v);
std::optional<std::int64_t> settingAsInt(const std::optional<SettingValue>& v);
// Only a stored string (no conversion from numbers).
std::optional<std::string> settingAsString(const std::optional<SettingValue>& v);

}  // namespace fl
