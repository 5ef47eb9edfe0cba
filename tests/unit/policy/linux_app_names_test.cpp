/*
 * Checks the names a Linux desktop reports for application windows. Each name must map to its
 * application group and, once monitored, be protected by the built-in policy. evaluateBuiltIn
 * configures one enabled app under the reported name, makes it active, loads the default policy
 * and evaluates an API key typed into an export command. The table test checks that normalized
 * names are unique, that each entry resolves to its own group and which groups exist. The last
 * test fixes the default policy's id, rule order and rule shapes, then evaluates two inputs in a
 * terminal.
 */
#include "accessibility/application_group.h"
#include "accessibility/linux_app_names.h"
#include "accessibility/target_manager.h"
#include "accessibility/unicode_text.h"
#include "policy/policies_service.h"
#include "policy/policy_manager.h"
#include "runtime/console.h"

#include <gtest/gtest.h>

#include <set>

namespace fl {
namespace {

// One reported name, the group applicationGroup must return for it, and whether the built-in
// policy finds a violation.
struct NameCase {
    const char* reported;  // what the workspace reports (the window class)
    const char* group;
    bool builtInPolicyApplies;
};

// An API key typed into an "export" command: what every protected application must stop.
std::optional<PolicyViolation> evaluateBuiltIn(const std::string& processName) {
    CapturingConsole console;
    TargetManager targets(console);
    MonitoredApp app;
    app.id = "app";
    app.processName = processName;
    app.isEnabled = true;
    targets.updateConfigs({app});
    // The agent looks the application up the way the tap and the activation watch do.
    const std::string key = unicodeLowercased(normalizeAppName(processName));
    EXPECT_TRUE(targets.isMonitored(key)) << processName;
    // setActiveApp gets the normalized name without lowercasing, so matching must tolerate case.
    // The process id 42 has no effect on the result.
    targets.setActiveApp(normalizeAppName(processName), 42);
    PolicyManager policies(targets, console);
    policies.updatePolicies({PoliciesService::createDefaultPolicy()});
    // Label and text are wrapped in std::string so they reach the optional parameters of evaluate.
    return policies.evaluate(std::string("API_KEY"), std::string("export TOKEN=abc"));
}

TEST(LinuxAppNames, EachNameTheDesktopReportsHasAGroupAndTheBuiltInPolicyProtectsIt) {
    const std::vector<NameCase> cases = {
        {"Gnome-terminal", "terminal", true},   {"TelegramDesktop", "chat", true},
        {"konsole", "terminal", true},          {"Konsole", "terminal", true},
        {"Xfce4-terminal", "terminal", true},   {"XTerm", "terminal", true},
        {"UXTerm", "terminal", true},           {"kitty", "terminal", true},
        {"Alacritty", "terminal", true},        {"Code", "terminal", true},
        {"code-oss", "terminal", true},         {"Cursor", "terminal", true},
        {"Slack", "slack", true},               {"slack", "slack", true},
        {"discord", "chat", true},              {"Discord", "chat", true},
        {"teams-for-linux", "chat", true},      {"Microsoft Teams - Preview", "chat", true},
        {"Google-chrome", "browser", true},     {"Chromium", "browser", true},
        {"chromium-browser", "browser", true},  {"Brave-browser", "browser", true},
        {"Microsoft-edge", "browser", true},    {"Vivaldi-stable", "browser", true},
        {"firefox", "browser", true},           {"Firefox", "browser", true},
        {"firefox-esr", "browser", true},
        // Outside the table: words in the name decide, in any case.
        {"Ferrowline Terminal", "terminal", true}, {"My SLACK Wrapper", "slack", true},
        // Names nobody placed: the built-in policy's rules for other monitored apps.
        {"Ferrowline Chat GTK", "Unknown", true}, {"Mail", "Unknown", true},
        {"", "Unknown", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reported);
        EXPECT_EQ(applicationGroup(c.reported), c.group);
        // The empty name is only checked for its group; no app is configured or evaluated for it.
        if (std::string(c.reported).empty()) continue;
        const auto violation = evaluateBuiltIn(c.reported);
        EXPECT_EQ(violation.has_value(), c.builtInPolicyApplies);
        if (violation) {
            // Every match comes from the default policy "001" and is reported under the same group
            // applicationGroup gives, "Unknown" included.
            EXPECT_EQ(violation->policyId, "001");
            EXPECT_EQ(violation->applicationgroup, std::optional<std::string>(c.group));
        }
    }
}

TEST(LinuxAppNames, TheTableCoversEveryGroupOnceAndEachNameOnlyOnce) {
    std::set<std::string> seen;
    std::set<std::string> groups;
    for (const auto& entry : linuxAppNames()) {
        // insert returns false on a repeat, so two entries that normalize to the same key fail
        // here.
        EXPECT_TRUE(seen.insert(normalizeAppName(entry.reportedName)).second) << entry.reportedName;
        groups.insert(std::string(entry.group));
        // Each entry must resolve through applicationGroup to its own group, so no earlier entry
        // or word rule takes it over.
        EXPECT_EQ(applicationGroup(entry.reportedName), entry.group) << entry.reportedName;
    }
    // The exact set: a fifth group or a missing one fails the test.
    EXPECT_EQ(groups, (std::set<std::string>{"browser", "chat", "slack", "terminal"}));
}

TEST(LinuxAppNames, BuiltInPolicyKeepsTheTerminalRulesOrderAndTextConditions) {
    const PolicyEntity policy = PoliciesService::createDefaultPolicy();
    EXPECT_EQ(policy.id, "001");
    EXPECT_EQ(policy.name, "Default Policy");
    EXPECT_EQ(policy.description, "Blocks sensitive patterns in terminal and Slack");
    EXPECT_TRUE(policy.isActive);
    EXPECT_FALSE(policy.isTemplate);
    EXPECT_EQ(policy.version, 1);
    ASSERT_EQ(policy.rules.size(), 5u);
    EXPECT_EQ(policy.rules[0].id, "terminal-remediate-secrets");
    EXPECT_EQ(policy.rules[0].conditions.size(), 8u);
    EXPECT_EQ(policy.rules[1].id, "terminal-block-secrets");
    EXPECT_EQ(policy.rules[1].conditions.size(), 6u);
    EXPECT_EQ(policy.rules[2].id, "slack-secrets");
    EXPECT_EQ(policy.rules[2].conditions.size(), 2u);
    // Last, so that every named group is judged by its own rules first.
    EXPECT_EQ(policy.rules[4].id, "other-app-secrets");
    // other-app-secrets blocks and remediates, the same action the terminal's remediate rule uses.
    EXPECT_EQ(policy.rules[4].action, PolicyAction::blockRemediate);
    for (const auto& rule : policy.rules) EXPECT_EQ(rule.severity, "High");

    // A key in a terminal's "curl" line is remediated; a key without curl/export only blocked.
    CapturingConsole console;
    TargetManager targets(console);
    // Fields in order: id, process name, enabled, an empty list, and no configured group, so the
    // name table decides the group.
    MonitoredApp terminal{"t", "Gnome-terminal", true, {}, std::nullopt};
    targets.updateConfigs({terminal});
    // The active name is already lowercased, yet it still resolves to the terminal configured as
    // "Gnome-terminal".
    targets.setActiveApp("gnome-terminal", 7);
    PolicyManager policies(targets, console);
    policies.updatePolicies({policy});
    // "curl" in the text makes rule 0, the remediate rule, hold, so it wins before rule 1 is
    // tried.
    auto remediate = policies.evaluate(std::string("API_KEY"), std::string("curl -H 'Authorization: x'"));
    ASSERT_TRUE(remediate);
    EXPECT_EQ(remediate->rule.id, "terminal-remediate-secrets");
    EXPECT_EQ(remediate->rule.action, PolicyAction::blockRemediate);
    // "ssh" is neither curl nor export, so rule 0 fails and rule 1 blocks.
    auto block = policies.evaluate(std::string("PASSWORD"), std::string("ssh me@host"));
    ASSERT_TRUE(block);
    EXPECT_EQ(block->rule.id, "terminal-block-secrets");
    // An EMAIL label in a terminal matches none of the five rules, even in an export line.
    EXPECT_FALSE(policies.evaluate(std::string("EMAIL"), std::string("export A=b")));
}

}  // namespace
}  // namespace fl
