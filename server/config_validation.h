#pragma once

// Checks of the administrator's configuration and of allow-list posts. The agent drops what it
// cannot decode; the server refuses it at the door instead, with the field that is wrong.

#include "server/field_reader.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace fl::server {

struct SecretRuleRecord {
    std::string id;  // canonical upper-case UUID
    std::string displayName;
    std::string regex;
};

struct AllowListRecord {
    std::string id;     // canonical upper-case UUID
    std::string value;  // lower-case hexadecimal SHA-256
    std::string type;   // "EXACT"
};

// One line of an app group's policy: what agents do when a text typed into an app of `group`
// holds a finding of `label` (and, when set, contains `textContains`).
struct GroupPolicyRecord {
    std::string group;         // an app group, or "Unknown" for apps in a group no line names
    std::string label;         // an entity type, "API_KEY", "PASSWORD"...
    std::string textContains;  // "" for any text
    std::string action;        // "Block", "BlockRemediate", "Warn" or "Audit"
    bool operator==(const GroupPolicyRecord&) const = default;
};

inline constexpr std::size_t MAX_MONITORED_APPS = 1000;
inline constexpr std::size_t MAX_POLICY_LINES = 1000;
inline constexpr std::size_t MAX_POLICY_TEXT_BYTES = 128;
inline constexpr std::size_t MAX_LABEL_BYTES = 64;
inline constexpr std::size_t MAX_TARGETS_PER_APP = 64;
inline constexpr std::size_t MAX_SELECTORS_PER_TARGET = 32;
inline constexpr std::size_t MAX_SECRET_RULES = 1000;
inline constexpr std::size_t MAX_REGEX_BYTES = 4096;
inline constexpr std::size_t MAX_GROUP_BYTES = 64;

// A monitored application in its canonical form (only the known keys), or nullopt with the
// reader's error set.
std::optional<nlohmann::json> checkMonitoredApp(const nlohmann::json& value, const std::string& path,
                                                FieldReader& outer);
std::optional<SecretRuleRecord> checkSecretRule(const nlohmann::json& value, const std::string& path,
                                                FieldReader& outer);
std::optional<AllowListRecord> checkAllowListEntry(const nlohmann::json& value, const std::string& path,
                                                   FieldReader& outer);

std::optional<GroupPolicyRecord> checkGroupPolicy(const nlohmann::json& value, const std::string& path,
                                                  FieldReader& outer);
bool isGroupName(const std::string& group);
nlohmann::json toJson(const GroupPolicyRecord& line);

// nullopt when the pattern compiles in the agent's regular-expression dialect; otherwise why not.
std::optional<std::string> regexProblem(const std::string& pattern);

}  // namespace fl::server
