/*
 * Converts the policy types to and from JSON. Encoding writes every field under its own key and
 * the action as its raw string. Decoding reads each key through helpers that demand the exact JSON
 * kind and throw a type error naming the key otherwise. Each value is built in a local copy and
 * assigned only after every key has been read, so the target is left untouched when decoding
 * throws.
 */
#include "policy/policy_model.h"

namespace fl {

namespace {

using Json = nlohmann::json;

// The message names the key, the expected kind and the kind found, for example "key 'version':
// type must be integer, but is string".
[[noreturn]] void wrongKind(const Json& j, const char* key, const char* expected) {
    throw Json::type_error::create(302,
                                   std::string("key '") + key + "': type must be " + expected +
                                       ", but is " + j.type_name(),
                                   &j);
}

std::string stringAt(const Json& j, const char* key) {
    // at throws when the key is absent, so every key read this way is required.
    const Json& v = j.at(key);
    if (!v.is_string()) wrongKind(v, key, "string");
    return v.get<std::string>();
}

bool boolAt(const Json& j, const char* key) {
    const Json& v = j.at(key);
    if (!v.is_boolean()) wrongKind(v, key, "boolean");
    return v.get<bool>();
}

// nlohmann would turn a boolean or a fraction into a number; a policy file must say what it means.
std::int64_t integerAt(const Json& j, const char* key) {
    const Json& v = j.at(key);
    if (!v.is_number_integer()) wrongKind(v, key, "integer");
    return v.get<std::int64_t>();
}

template <typename T>
std::vector<T> listAt(const Json& j, const char* key) {
    // Each element goes through its own from_json, so one bad element fails the whole list.
    const Json& v = j.at(key);
    if (!v.is_array()) wrongKind(v, key, "array");
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& element : v) out.push_back(element.get<T>());
    return out;
}

}  // namespace

std::string_view rawValue(PolicyAction action) {
    switch (action) {
        case PolicyAction::block: return "Block";
        case PolicyAction::blockRemediate: return "BlockRemediate";
        case PolicyAction::warn: return "Warn";
        case PolicyAction::audit: return "Audit";
    }
    // Reached only for a value outside the four enumerators.
    return "Audit";
}

std::optional<PolicyAction> policyActionFromRaw(std::string_view raw) {
    // Only the exact raw strings match: "block" or "BLOCK" give nothing.
    for (auto action : ALL_POLICY_ACTIONS) {
        if (rawValue(action) == raw) return action;
    }
    return std::nullopt;
}

int severityRank(PolicyAction action) {
    switch (action) {
        case PolicyAction::block: return 4;
        case PolicyAction::blockRemediate: return 3;
        case PolicyAction::warn: return 2;
        case PolicyAction::audit: return 1;
    }
    // An out-of-range value ranks 0, below every real action.
    return 0;
}

void to_json(Json& j, const PolicyCondition& c) {
    j = Json{{"type", c.type}, {"operator", c.operator_}, {"value", c.value}};
}

void to_json(Json& j, const PolicyConditionGroup& g) { j = Json{{"conditions", g.conditions}}; }

void to_json(Json& j, const PolicyRule& r) {
    j = Json{{"id", r.id},
             {"name", r.name},
             {"severity", r.severity},
             {"action", rawValue(r.action)},
             {"conditions", r.conditions}};
}

void to_json(Json& j, const PolicyEntity& p) {
    j = Json{{"id", p.id},
             {"name", p.name},
             {"description", p.description},
             {"isActive", p.isActive},
             {"isTemplate", p.isTemplate},
             {"targetGroups", p.targetGroups},
             {"version", p.version},
             {"rules", p.rules}};
}

void to_json(Json& j, const PolicyViolation& v) {
    j = Json{{"rule", v.rule}, {"policyId", v.policyId}};
    // The key is always written, as null when the group is absent, which from_json accepts.
    j["applicationgroup"] = v.applicationgroup ? Json(*v.applicationgroup) : Json(nullptr);
}

void from_json(const Json& j, PolicyCondition& c) {
    c = PolicyCondition{stringAt(j, "type"), stringAt(j, "operator"), stringAt(j, "value")};
}

void from_json(const Json& j, PolicyConditionGroup& g) {
    g.conditions = listAt<PolicyCondition>(j, "conditions");
}

void from_json(const Json& j, PolicyRule& r) {
    PolicyRule out;
    out.id = stringAt(j, "id");
    out.name = stringAt(j, "name");
    out.severity = stringAt(j, "severity");
    const std::string action = stringAt(j, "action");
    auto parsed = policyActionFromRaw(action);
    if (!parsed) {
        // An unknown action rejects the rule, and through it the enclosing policy and list.
        throw Json::other_error::create(501, "unknown policy action '" + action + "'", &j);
    }
    out.action = *parsed;
    out.conditions = listAt<PolicyConditionGroup>(j, "conditions");
    r = std::move(out);
}

void from_json(const Json& j, PolicyEntity& p) {
    PolicyEntity out;
    out.id = stringAt(j, "id");
    out.name = stringAt(j, "name");
    out.description = stringAt(j, "description");
    out.isActive = boolAt(j, "isActive");
    out.isTemplate = boolAt(j, "isTemplate");
    out.targetGroups = listAt<std::string>(j, "targetGroups");
    out.version = integerAt(j, "version");
    out.rules = listAt<PolicyRule>(j, "rules");
    p = std::move(out);
}

void from_json(const Json& j, PolicyViolation& v) {
    PolicyViolation out;
    // The nested rule goes through PolicyRule's from_json, with the same strictness.
    out.rule = j.at("rule").get<PolicyRule>();
    out.policyId = stringAt(j, "policyId");
    // An absent key and a null value both leave applicationgroup empty; any other non-string kind
    // throws.
    if (auto it = j.find("applicationgroup"); it != j.end() && !it->is_null()) {
        if (!it->is_string()) wrongKind(*it, "applicationgroup", "string");
        out.applicationgroup = it->get<std::string>();
    }
    v = std::move(out);
}

}  // namespace fl
