#pragma once

#include "accessibility/target_manager.h"
#include "policy/policy_model.h"
#include "runtime/console.h"

#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace fl {

// The policy store and its evaluation. Callable from any thread.
class PolicyManager {
public:
    PolicyManager(TargetManager& targets, Console& console);

    // Replaces every stored policy. Policies are keyed by id; when two share an id the later one
    // is kept (a warning is printed). The store keeps list order, so evaluation order is stable.
    void updatePolicies(std::vector<PolicyEntity> policies);

    // A snapshot of the stored policies.
    std::vector<PolicyEntity> policies() const;

    // The first rule, in policy then rule order, of an active policy that one of its condition
    // groups satisfies for the active monitored application, the detected entity label
    // `sensitiveDataType` and the scanned `text`. Nothing without an active application.
    std::optional<PolicyViolation> evaluate(const std::optional<std::string>& sensitiveDataType,
                                            const std::optional<std::string>& text) const;
    // The same for a text whose kind of application is known without looking at the active one
    // (a command line handed over by a shell is a terminal's, whatever window is in front). A
    // group that no active policy names by AppName is evaluated as "Unknown" when its own name
    // matches nothing; the violation still carries the group itself.
    std::optional<PolicyViolation> evaluateInGroup(const std::string& applicationGroup,
                                                   const std::optional<std::string>& sensitiveDataType,
                                                   const std::optional<std::string>& text) const;

private:
    TargetManager& targets_;
    Console& console_;
    mutable std::shared_mutex mutex_;
    std::vector<PolicyEntity> policies_;
};

// The AppName subject of an application no policy knows, lower-cased.
inline constexpr std::string_view UNKNOWN_GROUP_KEY = "unknown";

// Condition subjects, already lower-cased, for one evaluation.
struct ConditionSubjects {
    std::string appName;
    std::string sensitiveDataType;
    std::string text;
};
ConditionSubjects makeConditionSubjects(const std::string& applicationGroup,
                                        const std::optional<std::string>& sensitiveDataType,
                                        const std::optional<std::string>& text);

// An unknown type or operator makes the condition false. An empty value is contained in every
// subject.
bool conditionHolds(const PolicyCondition& condition, const ConditionSubjects& subjects);

}  // namespace fl
