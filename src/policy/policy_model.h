#pragma once

// Policies: which detected data, in which kind of application and with which surrounding text,
// lead to which action.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fl {

enum class PolicyAction { block, blockRemediate, warn, audit };

inline constexpr PolicyAction ALL_POLICY_ACTIONS[] = {PolicyAction::block, PolicyAction::blockRemediate,
                                                      PolicyAction::warn, PolicyAction::audit};

std::string_view rawValue(PolicyAction action);
// Exact, case-sensitive match of a raw value.
std::optional<PolicyAction> policyActionFromRaw(std::string_view raw);
// Higher is more severe: Block 4, BlockRemediate 3, Warn 2, Audit 1.
int severityRank(PolicyAction action);

struct PolicyCondition {
    std::string type;      // "appname", "sensitivedatatype", "text" (any case)
    std::string operator_; // "equals", "contains", "not_contains" (any case); JSON key "operator"
    std::string value;
    bool operator==(const PolicyCondition&) const = default;
};

// Holds when every condition holds.
struct PolicyConditionGroup {
    std::vector<PolicyCondition> conditions;
    bool operator==(const PolicyConditionGroup&) const = default;
};

// Matches when at least one group holds.
struct PolicyRule {
    std::string id;
    std::string name;
    std::string severity;
    PolicyAction action = PolicyAction::audit;
    std::vector<PolicyConditionGroup> conditions;
    bool operator==(const PolicyRule&) const = default;
};

struct PolicyEntity {
    std::string id;
    std::string name;
    std::string description;
    bool isActive = false;
    bool isTemplate = false;
    std::vector<std::string> targetGroups;
    std::int64_t version = 0;
    std::vector<PolicyRule> rules;
    bool operator==(const PolicyEntity&) const = default;
};

struct PolicyViolation {
    PolicyRule rule;
    std::string policyId;
    std::optional<std::string> applicationgroup;
    bool operator==(const PolicyViolation&) const = default;
};

// Strict coding: keys equal the field names ("operator" for `operator_`), every key required,
// values of the exact JSON kind; decoding throws nlohmann::json::exception otherwise. A
// violation's "applicationgroup" may be null or absent.
void to_json(nlohmann::json& j, const PolicyCondition& c);
void to_json(nlohmann::json& j, const PolicyConditionGroup& g);
void to_json(nlohmann::json& j, const PolicyRule& r);
void to_json(nlohmann::json& j, const PolicyEntity& p);
void to_json(nlohmann::json& j, const PolicyViolation& v);
void from_json(const nlohmann::json& j, PolicyCondition& c);
void from_json(const nlohmann::json& j, PolicyConditionGroup& g);
void from_json(const nlohmann::json& j, PolicyRule& r);
void from_json(const nlohmann::json& j, PolicyEntity& p);
void from_json(const nlohmann::json& j, PolicyViolation& v);

}  // namespace fl
