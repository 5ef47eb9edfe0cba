#include "policy/policy_model.h"

#include <gtest/gtest.h>

namespace fl {
namespace {

const char* POLICY = R"({
  "id": "terminal-block-secrets", "name": "Block secrets", "description": "d",
  "isActive": true, "isTemplate": false, "targetGroups": ["terminal"], "version": 3,
  "rules": [{"id": "r1", "name": "Rule", "severity": "High", "action": "BlockRemediate",
             "conditions": [{"conditions": [{"type": "appname", "operator": "equals", "value": "terminal"}]}]}]
})";

TEST(PolicyCoding, DecodesEveryFieldAndRoundTrips) {
    auto p = nlohmann::json::parse(POLICY).get<PolicyEntity>();
    EXPECT_EQ(p.id, "terminal-block-secrets");
    EXPECT_TRUE(p.isActive);
    EXPECT_FALSE(p.isTemplate);
    EXPECT_EQ(p.targetGroups, std::vector<std::string>{"terminal"});
    EXPECT_EQ(p.version, 3);
    ASSERT_EQ(p.rules.size(), 1u);
    EXPECT_EQ(p.rules[0].action, PolicyAction::blockRemediate);
    EXPECT_EQ(p.rules[0].conditions.at(0).conditions.at(0),
              (PolicyCondition{"appname", "equals", "terminal"}));

    nlohmann::json encoded = p;
    EXPECT_EQ(encoded, nlohmann::json::parse(POLICY)) << "keys equal the field names, operator included";
    EXPECT_EQ(encoded.get<PolicyEntity>(), p);
}

TEST(PolicyCoding, StrictDecodingRejectsMissingKeysWrongKindsAndUnknownActions) {
    struct Case {
        const char* name;
        const char* pointer;  // JSON pointer of the value to change
        nlohmann::json replacement;  // null: remove the key
    };
    const std::vector<Case> cases = {
        {"missing description", "/description", nullptr},
        {"missing targetGroups", "/targetGroups", nullptr},
        {"isActive as a number", "/isActive", 1},
        {"version as a string", "/version", "3"},
        {"version as a fraction", "/version", 3.5},
        {"version as a boolean", "/version", true},
        {"lower-case action", "/rules/0/action", "block"},
        {"action outside the four", "/rules/0/action", "Quarantine"},
        {"missing severity", "/rules/0/severity", nullptr},
        {"conditions not a list", "/rules/0/conditions", "all"},
        {"condition without operator", "/rules/0/conditions/0/conditions/0/operator", nullptr},
        {"condition value as a number", "/rules/0/conditions/0/conditions/0/value", 5},
        {"target group not a string", "/targetGroups/0", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto j = nlohmann::json::parse(POLICY);
        const nlohmann::json::json_pointer ptr(c.pointer);
        if (c.replacement.is_null()) {
            j.at(ptr.parent_pointer()).erase(ptr.back());
        } else {
            j.at(ptr) = c.replacement;
        }
        EXPECT_THROW(j.get<PolicyEntity>(), nlohmann::json::exception);
    }
}

TEST(PolicyCoding, ActionsAndTheirSeverityOrder) {
    // From the most severe down: what matters is the order, not the numbers behind it.
    const std::vector<std::pair<PolicyAction, const char*>> table = {
        {PolicyAction::block, "Block"},
        {PolicyAction::blockRemediate, "BlockRemediate"},
        {PolicyAction::warn, "Warn"},
        {PolicyAction::audit, "Audit"},
    };
    for (std::size_t i = 0; i < table.size(); ++i) {
        const auto& [action, raw] = table[i];
        EXPECT_EQ(rawValue(action), raw);
        EXPECT_EQ(policyActionFromRaw(raw), action);
        for (std::size_t less = i + 1; less < table.size(); ++less) {
            EXPECT_GT(severityRank(action), severityRank(table[less].first)) << raw << " over " << table[less].second;
        }
    }
    EXPECT_EQ(policyActionFromRaw("WARN"), std::nullopt);
}

TEST(PolicyCoding, ViolationCarriesItsApplicationGroup) {
    PolicyViolation v{nlohmann::json::parse(POLICY)["rules"][0].get<PolicyRule>(), "p", "terminal"};
    nlohmann::json j = v;
    EXPECT_EQ(j["applicationgroup"], "terminal");
    EXPECT_EQ(j.get<PolicyViolation>(), v);
    j.erase("applicationgroup");
    EXPECT_EQ(j.get<PolicyViolation>().applicationgroup, std::nullopt);
}

}  // namespace
}  // namespace fl
