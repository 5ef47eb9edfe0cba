/*
 * Drives PolicyManager::evaluate through tables of cases. Each case configures at most one
 * monitored app in a TargetManager, makes it active, loads policies, then checks which policy,
 * rule and application group are reported. Small builders create conditions, rules with severity
 * "High", and policies that are active, not templates, and at version 1. Further tests cover
 * duplicate ids in updatePolicies and mostSevereViolation's ranking. The last one shows how a
 * configured group, or a group no policy names, selects the rules that apply.
 */
#include "accessibility/application_group.h"
#include "policy/policies_service.h"
#include "policy/policy_manager.h"
#include "policy/policy_severity.h"

#include <gtest/gtest.h>

namespace fl {
namespace {

// A condition is a subject type, an operator and a value; the cases below show that all three
// compare case-insensitively.
PolicyCondition cond(std::string type, std::string op, std::string value) {
    return PolicyCondition{std::move(type), std::move(op), std::move(value)};
}

PolicyRule rule(std::string id, PolicyAction action, std::vector<PolicyConditionGroup> groups) {
    // Positional fields: id, the name "Rule " plus the id, severity "High", action, then the
    // condition groups.
    return PolicyRule{std::move(id), "Rule " + id, "High", action, std::move(groups)};
}

PolicyEntity policy(std::string id, std::vector<PolicyRule> rules, bool active = true) {
    // Positional fields: id, name, empty description, active flag, not a template, an empty list,
    // version 1, then the rules.
    return PolicyEntity{std::move(id), "Policy", "", active, false, {}, 1, std::move(rules)};
}

// Holds for an entity label "API_KEY" in any application.
const PolicyConditionGroup API_KEY_GROUP{{cond("sensitivedatatype", "equals", "API_KEY")}};

struct Expected {
    std::string policyId;
    std::string ruleId;
    std::string group;
};

// A nullopt activeApp leaves the TargetManager empty. A nullopt label or text is tested as the
// word "unknown".
struct EvalCase {
    const char* name;
    std::optional<std::string> activeApp;  // process name of the active monitored app
    std::vector<PolicyEntity> policies;
    std::optional<std::string> sensitiveDataType;
    std::optional<std::string> text;
    std::optional<Expected> expected;
};

// With no active app nothing is evaluated, so even an empty group, which holds for every input,
// gives no match.
TEST(PolicyEvaluation, Table) {
    // A rule holds when any of its groups holds, and a group holds when all its conditions hold.
    // Policies are tried in order, then rules in order, and the first match wins whatever its
    // action. For example, "code" is grouped as terminal, so appname "contains code" fails but
    // "equals terminal" matches. In "a secret", "SECRET" is found case-insensitively, so
    // not_contains fails and r2 wins. An empty value is contained everywhere, so not_contains ""
    // never holds.
    const std::vector<EvalCase> cases = {
        {"no active app: nothing, whatever the policies", std::nullopt,
         {policy("p", {rule("r", PolicyAction::block, {PolicyConditionGroup{}})})}, "API_KEY", "x", std::nullopt},
        {"plain match", "slack", {policy("p", {rule("r", PolicyAction::warn, {API_KEY_GROUP})})}, "API_KEY", "x",
         Expected{"p", "r", "slack"}},
        {"inactive policy never matches", "slack",
         {policy("p", {rule("r", PolicyAction::warn, {PolicyConditionGroup{}})}, false)}, "API_KEY", "x",
         std::nullopt},
        {"policy without rules never matches", "slack", {policy("p", {})}, "API_KEY", "x", std::nullopt},
        {"rule without groups never matches", "slack", {policy("p", {rule("r", PolicyAction::warn, {})})},
         "API_KEY", "x", std::nullopt},
        {"empty group holds for every input", "Notes", {policy("p", {rule("r", PolicyAction::audit, {{}})})},
         std::nullopt, std::nullopt, Expected{"p", "r", "Unknown"}},
        {"labels compare case-insensitively", "slack",
         {policy("p", {rule("r", PolicyAction::warn,
                            {{{cond("SensitiveDataType", "Equals", "API_KEY")}}})})},
         "api_key", "x", Expected{"p", "r", "slack"}},
        {"absent label is tested as unknown", "slack",
         {policy("p", {rule("r", PolicyAction::warn, {{{cond("sensitivedatatype", "equals", "unknown")}}})})},
         std::nullopt, "x", Expected{"p", "r", "slack"}},
        {"absent text is tested as unknown", "slack",
         {policy("p", {rule("r", PolicyAction::warn, {{{cond("text", "contains", "NKNO")}}})})}, "API_KEY",
         std::nullopt, Expected{"p", "r", "slack"}},
        {"text conditions lower-case beyond ASCII", "slack",
         {policy("p", {rule("r", PolicyAction::warn, {{{cond("text", "contains", "ÜBER GEHEIM")}}})})},
         "API_KEY", "das ist über geheim", Expected{"p", "r", "slack"}},
        {"empty value is contained in every subject", "slack",
         {policy("p", {rule("r1", PolicyAction::warn, {{{cond("text", "not_contains", "")}}}),
                       rule("r2", PolicyAction::warn, {{{cond("text", "contains", "")}}})})},
         "API_KEY", "anything", Expected{"p", "r2", "slack"}},
        {"not_contains", "slack",
         {policy("p", {rule("r1", PolicyAction::warn, {{{cond("text", "not_contains", "SECRET")}}}),
                       rule("r2", PolicyAction::warn, {{{cond("text", "NOT_CONTAINS", "public")}}})})},
         "API_KEY", "a secret", Expected{"p", "r2", "slack"}},
        {"unknown type fails its group, other groups still tried", "slack",
         {policy("p", {rule("r", PolicyAction::warn,
                            {{{cond("application", "equals", "slack"), cond("sensitivedatatype", "equals", "API_KEY")}},
                             {{cond("appname", "equals", "SLACK")}}})})},
         "API_KEY", "x", Expected{"p", "r", "slack"}},
        {"unknown type alone: no match", "slack",
         {policy("p", {rule("r", PolicyAction::warn, {{{cond("application", "equals", "slack")}}})})}, "API_KEY",
         "x", std::nullopt},
        {"unknown operator: no match", "slack",
         {policy("p", {rule("r", PolicyAction::warn, {{{cond("sensitivedatatype", "matches", "API_KEY")}}})})},
         "API_KEY", "x", std::nullopt},
        {"appname compares the group, not the process name", "code",
         {policy("p", {rule("r1", PolicyAction::block, {{{cond("appname", "contains", "code")}}}),
                       rule("r2", PolicyAction::warn, {{{cond("appname", "equals", "terminal")}}})})},
         "API_KEY", "x", Expected{"p", "r2", "terminal"}},
        {"group Unknown matches appname equals unknown", "Mail",
         {policy("p", {rule("r", PolicyAction::warn, {{{cond("appname", "equals", "unknown")}}})})}, "API_KEY",
         "x", Expected{"p", "r", "Unknown"}},
        {"all conditions of a group must hold", "slack",
         {policy("p", {rule("r", PolicyAction::warn,
                            {{{cond("appname", "equals", "slack"), cond("sensitivedatatype", "equals", "PASSWORD")}}})})},
         "API_KEY", "x", std::nullopt},
        {"first matching policy wins over a more severe later one", "iterm2",
         {policy("p1", {rule("audit", PolicyAction::audit, {API_KEY_GROUP})}),
          policy("p2", {rule("block", PolicyAction::block, {API_KEY_GROUP})})},
         "API_KEY", "x", Expected{"p1", "audit", "terminal"}},
        {"first matching rule wins inside a policy", "warp",
         {policy("p", {rule("a", PolicyAction::warn, {{{cond("text", "contains", "nope")}}}),
                       rule("b", PolicyAction::audit, {API_KEY_GROUP}),
                       rule("c", PolicyAction::block, {API_KEY_GROUP})})},
         "API_KEY", "x", Expected{"p", "b", "terminal"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CapturingConsole console;
        TargetManager targets(console);
        // Only when a case names an app is it configured, enabled and made active, with an
        // arbitrary process id.
        if (c.activeApp) {
            targets.updateConfigs({MonitoredApp{"id", *c.activeApp, true, {}, std::nullopt}});
            targets.setActiveApp(*c.activeApp, 100);
        }
        PolicyManager manager(targets, console);
        manager.updatePolicies(c.policies);
        auto violation = manager.evaluate(c.sensitiveDataType, c.text);
        // An ASSERT failure ends the whole test, so later cases are not run after a mismatch in
        // match or no match.
        ASSERT_EQ(violation.has_value(), c.expected.has_value());
        if (!violation) continue;
        EXPECT_EQ(violation->policyId, c.expected->policyId);
        EXPECT_EQ(violation->rule.id, c.expected->ruleId);
        EXPECT_EQ(violation->applicationgroup, c.expected->group);
    }
}

// The later "a" replaces the earlier one but keeps its first position, so the order is a, b. One
// warning is printed per duplicate.
TEST(PolicyManager, DuplicateIdsKeepTheLaterPolicyAtTheEarlierPlace) {
    CapturingConsole console;
    TargetManager targets(console);
    PolicyManager manager(targets, console);
    manager.updatePolicies({policy("a", {}), policy("b", {}), policy("a", {rule("r", PolicyAction::warn, {})})});
    auto stored = manager.policies();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].id, "a");
    EXPECT_EQ(stored[0].rules.size(), 1u) << "the later 'a' survives";
    EXPECT_EQ(stored[1].id, "b");
    EXPECT_EQ(console.lines(),
              std::vector<std::string>{"⚠️ [PolicyManager] Duplicate policy id 'a'; keeping the later entry."});

    // An empty update clears every stored policy instead of merging with the old ones.
    manager.updatePolicies({});
    EXPECT_TRUE(manager.policies().empty()) << "an update replaces the whole store";
}

// Builds a violation with no condition groups, reported for policy "p" in group "slack"; only the
// rule id and action matter to mostSevereViolation.
PolicyViolation violation(const char* id, PolicyAction action) { return PolicyViolation{rule(id, action, {}), "p", "slack"}; }

// The cases show that block outranks the other actions, that blockRemediate outranks audit, and
// that a later violation replaces the kept one only when it ranks strictly higher.
TEST(MostSevereViolation, HigherRankWinsAndTiesKeepTheEarlierOne) {
    using A = PolicyAction;
    struct Case {
        const char* name;
        std::vector<std::optional<PolicyViolation>> found;
        std::optional<std::string> kept;
    };
    const std::vector<Case> cases = {
        {"nothing found", {std::nullopt, std::nullopt}, std::nullopt},
        {"one", {std::nullopt, violation("w", A::warn)}, "w"},
        {"rank order", {violation("a", A::audit), violation("w", A::warn), violation("br", A::blockRemediate),
                        violation("b", A::block)}, "b"},
        {"block is never replaced", {violation("b1", A::block), violation("b2", A::block), violation("w", A::warn)}, "b1"},
        {"equal rank keeps the earlier", {violation("w1", A::warn), violation("w2", A::warn)}, "w1"},
        {"lower rank later changes nothing", {violation("br", A::blockRemediate), violation("a", A::audit)}, "br"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Empty entries are skipped; when every entry is empty, the result is empty.
        auto kept = mostSevereViolation(c.found);
        EXPECT_EQ(kept ? std::optional<std::string>(kept->rule.id) : std::nullopt, c.kept);
    }
}

}  // namespace
}  // namespace fl

namespace fl {
namespace {

// The group comes from the configuration when it names one; a group no policy names falls back to
// the rules for unknown apps, so a newly added app is never judged by nothing.
TEST(PolicyEvaluation, ConfiguredGroupsAndAppsInNoKnownGroup) {
    // The default policy "001", whose last rule, other-app-secrets, covers apps in no named group.
    const PolicyEntity builtIn = PoliciesService::createDefaultPolicy();
    const std::vector<PolicyEntity> slackOnly = {
        policy("p", {rule("slack", PolicyAction::block, {{{cond("appname", "equals", "slack")}}})})};
    // "contains term" names a group such as "myterm", and the "equals unknown" rule is this
    // policy's fallback for groups it does not name.
    const std::vector<PolicyEntity> namedByContains = {
        policy("p", {rule("term", PolicyAction::warn,
                          {{{cond("appname", "contains", "term"), cond("sensitivedatatype", "equals", "API_KEY")}}}),
                     rule("other", PolicyAction::block, {{{cond("appname", "equals", "unknown")}}})})};
    struct Case {
        const char* name;
        std::string processName;
        std::optional<std::string> group;
        std::vector<PolicyEntity> policies;
        std::string label;
        std::string text;
        std::optional<Expected> expected;
    };
    // A configured group beats the name table, so XTerm configured as chat gets the chat rules. A
    // group no policy names, such as "editor", is judged by the unknown-app rules but still
    // reported under its own name. "myterm" is named by the contains rule, so a PASSWORD there
    // matches nothing and does not fall back.
    const std::vector<Case> cases = {
        {"a chat client the configuration calls chat", "hexchat", "chat", {builtIn}, "PASSWORD", "pw",
         Expected{"001", "chat-browser-secrets", "chat"}},
        {"the configuration's group wins over the name table", "XTerm", "chat", {builtIn}, "API_KEY", "curl x",
         Expected{"001", "chat-browser-secrets", "chat"}},
        {"a configured terminal gets the terminal's remedies", "hexchat", "terminal", {builtIn}, "API_KEY",
         "export K=v", Expected{"001", "terminal-remediate-secrets", "terminal"}},
        {"a group no policy names gets the rules for unknown apps", "Text Editor", "editor", {builtIn}, "API_KEY",
         "key", Expected{"001", "other-app-secrets", "editor"}},
        {"no group and a name the table does not know", "hexchat", std::nullopt, {builtIn}, "PASSWORD", "pw",
         Expected{"001", "other-app-secrets", "Unknown"}},
        {"a label no rule covers stays unmatched in an unknown group", "hexchat", "editor", {builtIn}, "EMAIL",
         "a@b.c", std::nullopt},
        {"policies without rules for unknown apps: nothing", "hexchat", "editor", slackOnly, "API_KEY", "k",
         std::nullopt},
        {"a group a policy names is judged by that policy alone", "tool", "myterm", namedByContains, "PASSWORD",
         "pw", std::nullopt},
        {"and matches it when its rule holds", "tool", "myterm", namedByContains, "API_KEY", "k",
         Expected{"p", "term", "myterm"}},
        {"an unnamed group falls back within the same policies", "tool", "editor", namedByContains, "PASSWORD",
         "pw", Expected{"p", "other", "editor"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CapturingConsole console;
        TargetManager targets(console);
        // The last MonitoredApp field is the configured group, which is empty when the case gives
        // none.
        targets.updateConfigs({MonitoredApp{"id", c.processName, true, {}, c.group}});
        targets.setActiveApp(c.processName, 100);
        PolicyManager manager(targets, console);
        manager.updatePolicies(c.policies);
        const auto violation = manager.evaluate(c.label, c.text);
        ASSERT_EQ(violation.has_value(), c.expected.has_value());
        if (!violation) continue;
        EXPECT_EQ(violation->policyId, c.expected->policyId);
        EXPECT_EQ(violation->rule.id, c.expected->ruleId);
        EXPECT_EQ(violation->applicationgroup, c.expected->group);
        // applicationGroupOf returns the configured group if there is one, and otherwise the group
        // the name table gives the process name.
        EXPECT_EQ(targets.applicationGroupOf(c.processName), c.group.value_or(applicationGroup(c.processName)));
    }
}

}  // namespace
}  // namespace fl
