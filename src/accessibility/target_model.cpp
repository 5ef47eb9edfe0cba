#include "accessibility/target_model.h"

#include <algorithm>
#include <array>
#include <utility>

namespace fl {

namespace {

template <typename E, std::size_t N>
std::string_view rawOf(const std::array<std::pair<E, std::string_view>, N>& table, E value) {
    for (const auto& [e, raw] : table) {
        if (e == value) return raw;
    }
    return "Unknown";
}

template <typename E, std::size_t N>
E fromRaw(const std::array<std::pair<E, std::string_view>, N>& table, std::string_view raw) {
    for (const auto& [e, r] : table) {
        if (r == raw) return e;
    }
    return E::unknown;
}

constexpr std::array<std::pair<TargetType, std::string_view>, 3> TARGET_TYPES{{
    {TargetType::input, "Input"},
    {TargetType::submit, "Submit"},
    {TargetType::unknown, "Unknown"},
}};

constexpr std::array<std::pair<SelectorType, std::string_view>, 6> SELECTOR_TYPES{{
    {SelectorType::role, "Role"},
    {SelectorType::name, "Name"},
    {SelectorType::description, "Description"},
    {SelectorType::domClass, "DOMClass"},
    {SelectorType::controlType, "ControlType"},
    {SelectorType::unknown, "Unknown"},
}};

constexpr std::array<std::pair<MatchOperator, std::string_view>, 4> MATCH_OPERATORS{{
    {MatchOperator::equals, "Equals"},
    {MatchOperator::contains, "Contains"},
    {MatchOperator::startsWith, "StartsWith"},
    {MatchOperator::unknown, "Unknown"},
}};

// A missing key or a non-string value fails the enclosing record.
std::string requiredString(const nlohmann::json& j, const char* key) {
    return j.at(key).get<std::string>();
}

template <typename Json>
void encodeSelector(Json& j, const UISelector& s) {
    j = Json::object();
    j["type"] = std::string(rawValue(s.type));
    j["operator"] = std::string(rawValue(s.operatorType));
    j["value"] = s.value;
}

template <typename Json>
void encodeTarget(Json& j, const UITarget& t) {
    j = Json::object();
    j["id"] = t.id;
    j["targetType"] = std::string(rawValue(t.targetType));
    Json selectors = Json::array();
    for (const auto& s : t.selectors) {
        Json one;
        encodeSelector(one, s);
        selectors.push_back(std::move(one));
    }
    j["selectors"] = std::move(selectors);
}

template <typename Json>
void encodeApp(Json& j, const MonitoredApp& a) {
    j = Json::object();
    j["id"] = a.id;
    j["processName"] = a.processName;
    if (a.group) j["group"] = *a.group;
    j["isEnabled"] = a.isEnabled;
    Json targets = Json::array();
    for (const auto& t : a.targets) {
        Json one;
        encodeTarget(one, t);
        targets.push_back(std::move(one));
    }
    j["targets"] = std::move(targets);
}

bool usable(const UITarget& t) {
    if (t.targetType == TargetType::unknown) return false;
    return std::none_of(t.selectors.begin(), t.selectors.end(),
                        [](const UISelector& s) { return s.type == SelectorType::unknown; });
}

}  // namespace

std::string_view rawValue(TargetType t) { return rawOf(TARGET_TYPES, t); }
std::string_view rawValue(SelectorType t) { return rawOf(SELECTOR_TYPES, t); }
std::string_view rawValue(MatchOperator o) { return rawOf(MATCH_OPERATORS, o); }

TargetType targetTypeFromRaw(std::string_view raw) { return fromRaw(TARGET_TYPES, raw); }
SelectorType selectorTypeFromRaw(std::string_view raw) { return fromRaw(SELECTOR_TYPES, raw); }
MatchOperator matchOperatorFromRaw(std::string_view raw) { return fromRaw(MATCH_OPERATORS, raw); }

std::string_view attributeName(SelectorType t) {
    switch (t) {
        case SelectorType::role: return "AXRole";
        case SelectorType::name: return "AXTitle";
        case SelectorType::description: return "AXDescription";
        case SelectorType::domClass: return "AXDOMClassList";
        case SelectorType::controlType: return "AXRoleDescription";
        case SelectorType::unknown: return "AXUnknownAttribute";
    }
    return "AXUnknownAttribute";
}

void to_json(nlohmann::json& j, const UISelector& s) { encodeSelector(j, s); }
void to_json(nlohmann::json& j, const UITarget& t) { encodeTarget(j, t); }
void to_json(nlohmann::json& j, const MonitoredApp& a) { encodeApp(j, a); }
void to_json(nlohmann::ordered_json& j, const UISelector& s) { encodeSelector(j, s); }
void to_json(nlohmann::ordered_json& j, const UITarget& t) { encodeTarget(j, t); }
void to_json(nlohmann::ordered_json& j, const MonitoredApp& a) { encodeApp(j, a); }

void from_json(const nlohmann::json& j, UISelector& s) {
    UISelector out;
    out.type = selectorTypeFromRaw(requiredString(j, "type"));
    out.operatorType = matchOperatorFromRaw(requiredString(j, "operator"));
    out.value = requiredString(j, "value");
    s = std::move(out);
}

void from_json(const nlohmann::json& j, UITarget& t) {
    UITarget out;
    out.id = requiredString(j, "id");
    out.targetType = targetTypeFromRaw(requiredString(j, "targetType"));
    out.selectors = j.at("selectors").get<std::vector<UISelector>>();
    t = std::move(out);
}

MonitoredApp decodeMonitoredApp(const nlohmann::json& j, Console& console) {
    MonitoredApp app;
    app.id = requiredString(j, "id");
    app.processName = requiredString(j, "processName");
    app.isEnabled = j.at("isEnabled").get<bool>();
    // A group the agent cannot read costs the app its group, never its protection.
    if (const auto group = j.find("group");
        group != j.end() && group->is_string() && !group->get_ref<const std::string&>().empty())
        app.group = group->get<std::string>();
    // Throws unless "targets" is present and an array.
    const auto& targets = j.at("targets").get_ref<const nlohmann::json::array_t&>();
    for (const auto& element : targets) {
        UITarget target;
        try {
            target = element.get<UITarget>();
        } catch (const nlohmann::json::exception&) {
            console.print("⚠️ [TargetParser] Dropped unhandled target mapping within app process: " +
                          app.processName);
            continue;
        }
        if (usable(target)) app.targets.push_back(std::move(target));
    }
    return app;
}

TargetDecodeResult decodeTargets(std::string_view json, Console& console) {
    TargetDecodeResult result;
    nlohmann::json document;
    try {
        document = nlohmann::json::parse(json);
    } catch (const nlohmann::json::exception& e) {
        result.error = e.what();
        return result;
    }
    if (!document.is_array()) {
        result.error = std::string("Expected to decode an array but found ") + document.type_name();
        return result;
    }
    for (const auto& element : document) {
        try {
            result.apps.push_back(decodeMonitoredApp(element, console));
        } catch (const nlohmann::json::exception& e) {
            console.print(
                std::string("⚠️ [TargetParser] Resiliently dropped unhandled app target mapping "
                            "layer. Details: ") +
                e.what());
        }
    }
    return result;
}

std::string encodeTargets(const std::vector<MonitoredApp>& apps) {
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const auto& app : apps) {
        nlohmann::ordered_json one;
        to_json(one, app);
        array.push_back(std::move(one));
    }
    return array.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace fl
