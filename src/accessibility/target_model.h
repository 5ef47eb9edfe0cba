#pragma once

// The monitored-application configuration sent by the management backend: which applications to
// watch and, inside each, how to recognise the input field and the send control.

#include "runtime/console.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fl {

enum class TargetType { input, submit, unknown };
enum class SelectorType { role, name, description, domClass, controlType, unknown };
enum class MatchOperator { equals, contains, startsWith, unknown };

std::string_view rawValue(TargetType t);
std::string_view rawValue(SelectorType t);
std::string_view rawValue(MatchOperator o);

// Unrecognised strings (case-sensitive comparison) become `unknown`.
TargetType targetTypeFromRaw(std::string_view raw);
SelectorType selectorTypeFromRaw(std::string_view raw);
MatchOperator matchOperatorFromRaw(std::string_view raw);

// The accessibility attribute each selector type reads.
std::string_view attributeName(SelectorType t);

struct UISelector {
    SelectorType type = SelectorType::unknown;
    MatchOperator operatorType = MatchOperator::unknown;
    std::string value;
    bool operator==(const UISelector&) const = default;
};

struct UITarget {
    std::string id;
    TargetType targetType = TargetType::unknown;
    std::vector<UISelector> selectors;
    bool operator==(const UITarget&) const = default;
};

struct MonitoredApp {
    std::string id;
    std::string processName;
    bool isEnabled = false;
    std::vector<UITarget> targets;
    // The kind of application the policies know it as ("terminal", "chat", ...), when the
    // configuration names one; otherwise the agent's own table of names decides.
    std::optional<std::string> group;
    bool operator==(const MonitoredApp&) const = default;
};

// Encoding writes every field, enumerations as their raw strings. The ordered form keeps the
// declared key order.
void to_json(nlohmann::json& j, const UISelector& s);
void to_json(nlohmann::json& j, const UITarget& t);
void to_json(nlohmann::json& j, const MonitoredApp& a);
void to_json(nlohmann::ordered_json& j, const UISelector& s);
void to_json(nlohmann::ordered_json& j, const UITarget& t);
void to_json(nlohmann::ordered_json& j, const MonitoredApp& a);

// Strict decoding: every key is required; throws nlohmann::json::exception on a missing key or a
// wrong kind of value. A target's selectors are all-or-nothing.
void from_json(const nlohmann::json& j, UISelector& s);
void from_json(const nlohmann::json& j, UITarget& t);

// Decodes one application, stepping over targets that cannot be used (a malformed target is
// reported on `console`; a target of unknown type or with a selector of unknown type is dropped
// silently). "group" is optional: a missing, empty or non-text one is no group. Throws
// nlohmann::json::exception when the application itself is malformed.
MonitoredApp decodeMonitoredApp(const nlohmann::json& j, Console& console);

struct TargetDecodeResult {
    std::vector<MonitoredApp> apps;
    // Set when the document is not JSON or its top level is not an array; `apps` is then empty.
    std::optional<std::string> error;
    bool ok() const { return !error.has_value(); }
};

// Decodes a downloaded or cached target list element by element: a malformed application costs
// only itself (reported on `console`); the list keeps document order.
TargetDecodeResult decodeTargets(std::string_view json, Console& console);

// The list as a JSON array (declared key order), the form `decodeTargets` reads back.
std::string encodeTargets(const std::vector<MonitoredApp>& apps);

}  // namespace fl
