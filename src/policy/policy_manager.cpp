/*
 * Holds the policy list behind a shared mutex and decides whether detected data in an application
 * group violates it. updatePolicies replaces the list under an exclusive lock. Evaluation copies
 * the list under a shared lock and lower-cases the group, data type and text once. It then walks
 * policies, rules and condition groups in order, looking for the first group whose conditions all
 * hold. A group that no active AppName condition names is tried again as the unknown group.
 */
#include "policy/policy_manager.h"

#include "accessibility/application_group.h"
#include "accessibility/unicode_text.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

namespace fl {

PolicyManager::PolicyManager(TargetManager& targets, Console& console)
    : targets_(targets), console_(console) {}

// Deduplicates by id while keeping first-seen positions: ids A, B, A' give [A', B], with A
// reported as a duplicate.
void PolicyManager::updatePolicies(std::vector<PolicyEntity> policies) {
    std::vector<PolicyEntity> next;
    next.reserve(policies.size());
    std::unordered_map<std::string, std::size_t> position;
    std::vector<std::string> duplicates;
    for (auto& policy : policies) {
        auto [it, inserted] = position.try_emplace(policy.id, next.size());
        if (inserted) {
            next.push_back(std::move(policy));
        } else {
            duplicates.push_back(policy.id);
            next[it->second] = std::move(policy);
        }
    }
    {
        std::unique_lock lock(mutex_);
        // Only the swap happens under the lock. The old list is destroyed with next after the lock
        // is released, and the warnings are printed outside it.
        policies_.swap(next);
    }
    for (const auto& id : duplicates) {
        console_.print("⚠️ [PolicyManager] Duplicate policy id '" + id + "'; keeping the later entry.");
    }
}

std::vector<PolicyEntity> PolicyManager::policies() const {
    std::shared_lock lock(mutex_);
    // Returns a copy, so callers evaluate without holding the lock.
    return policies_;
}

ConditionSubjects makeConditionSubjects(const std::string& applicationGroup,
                                        const std::optional<std::string>& sensitiveDataType,
                                        const std::optional<std::string>& text) {
    // A missing data type or text is evaluated as the string "unknown".
    return ConditionSubjects{unicodeLowercased(applicationGroup),
                             unicodeLowercased(sensitiveDataType.value_or("unknown")),
                             unicodeLowercased(text.value_or("unknown"))};
}

bool conditionHolds(const PolicyCondition& condition, const ConditionSubjects& subjects) {
    const std::string type = unicodeLowercased(condition.type);
    const std::string* subject = nullptr;
    if (type == "appname") {
        subject = &subjects.appName;
    } else if (type == "sensitivedatatype") {
        subject = &subjects.sensitiveDataType;
    } else if (type == "text") {
        subject = &subjects.text;
    } else {
        return false;
    }
    const std::string value = unicodeLowercased(condition.value);
    const std::string op = unicodeLowercased(condition.operator_);
    if (op == "equals") return *subject == value;
    if (op == "contains") return containsText(*subject, value);
    // not_contains is the exact negation of contains on the same lower-cased strings.
    if (op == "not_contains") return !containsText(*subject, value);
    return false;
}

std::optional<PolicyViolation> PolicyManager::evaluate(
    const std::optional<std::string>& sensitiveDataType, const std::optional<std::string>& text) const {
    // The registry and the store are read one after the other, never nested.
    const auto activeApp = targets_.currentActiveApp();
    if (!activeApp) return std::nullopt;
    return evaluateInGroup(applicationGroup(*activeApp), sensitiveDataType, text);
}

namespace {

std::optional<PolicyViolation> firstViolation(const std::vector<PolicyEntity>& policies, const ConditionSubjects& subjects,
                                              const std::string& group) {
    for (const auto& policy : policies) {
        if (!policy.isActive || policy.rules.empty()) continue;
        for (const auto& rule : policy.rules) {
            for (const auto& conditionGroup : rule.conditions) {
                // all_of over an empty condition list is true, so a rule with an empty condition
                // group matches any subjects.
                const bool holds = std::all_of(
                    conditionGroup.conditions.begin(), conditionGroup.conditions.end(),
                    [&](const PolicyCondition& c) { return conditionHolds(c, subjects); });
                // The violation carries the caller's group, even when subjects hold the
                // substituted unknown name.
                if (holds) return PolicyViolation{rule, policy.id, group};
            }
        }
    }
    return std::nullopt;
}

// Whether an active policy has a condition that picks this group out by name ("not_contains"
// conditions pick out everything else, so they do not count).
bool namedByAPolicy(const std::vector<PolicyEntity>& policies, const ConditionSubjects& subjects) {
    for (const auto& policy : policies) {
        if (!policy.isActive) continue;
        for (const auto& rule : policy.rules) {
            for (const auto& conditionGroup : rule.conditions) {
                for (const auto& c : conditionGroup.conditions) {
                    if (unicodeLowercased(c.type) != "appname") continue;
                    if (unicodeLowercased(c.operator_) == "not_contains") continue;
                    if (conditionHolds(c, subjects)) return true;
                }
            }
        }
    }
    return false;
}

}  // namespace

std::optional<PolicyViolation> PolicyManager::evaluateInGroup(const std::string& group,
                                                              const std::optional<std::string>& sensitiveDataType,
                                                              const std::optional<std::string>& text) const {
    // An empty group is never evaluated, not even as unknown.
    if (group.empty()) return std::nullopt;

    const auto snapshot = policies();
    const ConditionSubjects subjects = makeConditionSubjects(group, sensitiveDataType, text);
    if (auto found = firstViolation(snapshot, subjects, group)) return found;
    // A monitored app whose group no policy knows (an administrator's new group, or a name the
    // agent cannot place) is not left unprotected: the rules for unknown apps apply to it.
    if (subjects.appName == UNKNOWN_GROUP_KEY || namedByAPolicy(snapshot, subjects)) return std::nullopt;
    ConditionSubjects unknown = subjects;
    // Only the AppName subject is replaced; the data type and text are kept.
    unknown.appName = std::string(UNKNOWN_GROUP_KEY);
    return firstViolation(snapshot, unknown, group);
}

}  // namespace fl
