/*
 * Keeps the console-editable configuration, namely monitored apps, secret rules, group policy
 * lines and the allow-list, and derives from it the policy document agents receive. Reads go
 * through db_.read and writes through db_.transaction; the three list tables keep their order in a
 * position column written by the replace helpers. importConfig validates every section present in
 * a document with one FieldReader, and only then replaces those sections in a single transaction,
 * so a rejected document stores nothing. exportConfig reads the same four sections back under the
 * keys importConfig looks for.
 */
#include "server/config_store.h"

#include "runtime/hash.h"

#include <algorithm>
#include <set>

namespace fl::server {

ConfigStore::ConfigStore(Database& db, NowFn now) : db_(db), now_(std::move(now)) {}

// Each row's json column holds one app as JSON text, returned in position order; stored text that
// is not JSON makes parse throw out of the read.
nlohmann::json ConfigStore::monitoredApps() {
    return db_.read([](Connection& d) {
        auto apps = nlohmann::json::array();
        Statement s(d, "SELECT json FROM monitored_apps ORDER BY position");
        while (s.step()) apps.push_back(nlohmann::json::parse(s.text(0)));
        return apps;
    });
}

// Rebuilds each rule as an object with id, displayName and regex, in position order.
nlohmann::json ConfigStore::secretRules() {
    return db_.read([](Connection& d) {
        auto rules = nlohmann::json::array();
        Statement s(d, "SELECT id, display_name, regex FROM secret_rules ORDER BY position");
        while (s.step()) rules.push_back({{"id", s.text(0)}, {"displayName", s.text(1)}, {"regex", s.text(2)}});
        return rules;
    });
}

std::vector<GroupPolicyRecord> ConfigStore::groupPolicies() {
    return db_.read([](Connection& d) {
        std::vector<GroupPolicyRecord> lines;
        Statement s(d, "SELECT group_name, label, text_contains, action FROM group_policies ORDER BY position");
        while (s.step()) lines.push_back({s.text(0), s.text(1), s.text(2), s.text(3)});
        return lines;
    });
}

// Returns an empty array, not a policy without rules, when there are no lines. The two passes keep
// position order within each group, so [Chat/Email plain, Chat/Email with "key"] becomes [with
// "key", plain].
nlohmann::json ConfigStore::agentPolicies() {
    const auto lines = groupPolicies();
    if (lines.empty()) return nlohmann::json::array();
    // Agents take the first rule that holds: a line that also asks for words in the text is more
    // specific than its group's plain line, so those come first.
    std::vector<const GroupPolicyRecord*> ordered;
    for (const auto& l : lines)
        if (!l.textContains.empty()) ordered.push_back(&l);
    for (const auto& l : lines)
        if (l.textContains.empty()) ordered.push_back(&l);
    auto rules = nlohmann::json::array();
    std::vector<std::string> groups;
    // Each rule carries one condition set: the label, the app group and, for a line with words, a
    // Text Contains condition.
    for (std::size_t i = 0; i < ordered.size(); ++i) {
        const auto& l = *ordered[i];
        auto conditions = nlohmann::json::array({{{"type", "SensitiveDataType"}, {"operator", "Equals"}, {"value", l.label}},
                                                 {{"type", "AppName"}, {"operator", "Equals"}, {"value", l.group}}});
        if (!l.textContains.empty())
            conditions.push_back({{"type", "Text"}, {"operator", "Contains"}, {"value", l.textContains}});
        std::string name = l.action + " " + l.label + " in " + l.group;
        if (!l.textContains.empty()) name += " with \"" + l.textContains + "\"";
        // Named by what it looks at, so that incidents keep naming the same rule across edits of
        // other lines and of its own action.
        std::string id = l.group + "." + l.label;
        // For group "Chat", label "Email" and words "key", the id is "Chat.Email." followed by the
        // first 12 hex digits of the SHA-256 of "key"; a plain line is just "Chat.Email".
        if (!l.textContains.empty()) id += "." + sha256Hex(l.textContains).substr(0, 12);
        rules.push_back({{"id", std::move(id)},
                         {"name", std::move(name)},
                         {"severity", "High"},
                         {"action", l.action},
                         {"conditions", nlohmann::json::array({{{"conditions", std::move(conditions)}}})}});
        // Collects each group once, in order of first appearance, for the policy's targetGroups.
        if (std::find(groups.begin(), groups.end(), l.group) == groups.end()) groups.push_back(l.group);
    }
    // All rules go into one policy with the fixed id "organisation" and version 1.
    return nlohmann::json::array({{{"id", "organisation"},
                                   {"name", "Organisation policy"},
                                   {"description", "Set by the administrator, per app group"},
                                   {"isActive", true},
                                   {"isTemplate", false},
                                   {"targetGroups", groups},
                                   {"version", 1},
                                   {"rules", std::move(rules)}}});
}

// Without a user the parameter is bound to ORGANISATION. "owner_id <> 0" sorts organisation rows
// (false) before the user's rows, and the seen set keeps only the first row per value, so when
// both have "foo" the organisation's id and type are the ones returned.
nlohmann::json ConfigStore::allowList(std::optional<std::int64_t> userId) {
    return db_.read([&](Connection& d) {
        auto entries = nlohmann::json::array();
        // The organisation's entries first; a user's own entry for the same value adds nothing.
        Statement s(d,
                    "SELECT id, value, type FROM allowlist WHERE owner_id = 0 OR owner_id = ? "
                    "ORDER BY owner_id <> 0, created_at, value");
        s.bind(1, userId.value_or(ORGANISATION));
        std::set<std::string> seen;
        while (s.step()) {
            auto value = s.text(1);
            if (!seen.insert(value).second) continue;
            entries.push_back({{"id", s.text(0)}, {"value", std::move(value)}, {"type", s.text(2)}});
        }
        return entries;
    });
}

// The check also looks at the organisation's entries, so a user adding a value the organisation
// already allows gets existing and no row of their own. A zero change count after the insert also
// yields existing.
AllowListAdd ConfigStore::addAllowListEntry(const AllowListRecord& entry, std::int64_t userId,
                                            std::string_view addedBy) {
    return db_.transaction([&](Connection& d) {
        {
            Statement known(d, "SELECT 1 FROM allowlist WHERE value = ? AND owner_id IN (0, ?)");
            known.bind(1, entry.value).bind(2, userId);
            if (known.step()) return AllowListAdd::existing;
        }
        // The same entry posted twice at once (through two server processes) is stored once.
        Statement s(d,
                    "INSERT INTO allowlist (owner_id, value, id, type, added_by, created_at) VALUES (?, ?, ?, ?, ?, ?) "
                    "ON CONFLICT DO NOTHING");
        s.bind(1, userId).bind(2, entry.value).bind(3, entry.id).bind(4, entry.type).bind(5, addedBy).bind(6, toMillis(now_()));
        s.step();
        return d.changes() == 1 ? AllowListAdd::created : AllowListAdd::existing;
    });
}

// Only the user's own row can be deleted; when there is none, the organisation result tells the
// caller the value is allowed organisation-wide and cannot be removed here, apart from simply
// missing.
AllowListRemove ConfigStore::removeAllowListEntry(std::string_view value, std::int64_t userId) {
    return db_.transaction([&](Connection& d) {
        Statement own(d, "DELETE FROM allowlist WHERE value = ? AND owner_id = ?");
        own.bind(1, std::string(value)).bind(2, userId);
        own.step();
        if (d.changes() == 1) return AllowListRemove::removed;
        Statement org(d, "SELECT 1 FROM allowlist WHERE value = ? AND owner_id = ?");
        org.bind(1, std::string(value)).bind(2, ORGANISATION);
        return org.step() ? AllowListRemove::organisation : AllowListRemove::missing;
    });
}

// Runs inside the caller's transaction: every row is deleted, then the apps are inserted with
// positions 0, 1, 2, ..., reusing one prepared statement that is reset before each row.
void ConfigStore::replaceMonitoredApps(Connection& d, const nlohmann::json& apps) {
    d.exec("DELETE FROM monitored_apps");
    Statement s(d, "INSERT INTO monitored_apps (position, id, json) VALUES (?, ?, ?)");
    std::int64_t position = 0;
    for (const auto& app : apps) {
        s.reset();
        s.bind(1, position++).bind(2, app.at("id").get<std::string>()).bind(3, app.dump());
        s.step();
    }
}

// Same delete-and-reinsert as monitored apps, so the rules' order is the order of the vector.
void ConfigStore::replaceSecretRules(Connection& d, const std::vector<SecretRuleRecord>& rules) {
    d.exec("DELETE FROM secret_rules");
    Statement s(d, "INSERT INTO secret_rules (position, id, display_name, regex) VALUES (?, ?, ?, ?)");
    std::int64_t position = 0;
    for (const auto& r : rules) {
        s.reset();
        s.bind(1, position++).bind(2, r.id).bind(3, r.displayName).bind(4, r.regex);
        s.step();
    }
}

// Same delete-and-reinsert; the position written here is the order agentPolicies starts from.
void ConfigStore::replaceGroupPolicies(Connection& d, const std::vector<GroupPolicyRecord>& lines) {
    d.exec("DELETE FROM group_policies");
    Statement s(d, "INSERT INTO group_policies (position, group_name, label, text_contains, action) VALUES (?, ?, ?, ?, ?)");
    std::int64_t position = 0;
    for (const auto& l : lines) {
        s.reset();
        s.bind(1, position++).bind(2, l.group).bind(3, l.label).bind(4, l.textContains).bind(5, l.action);
        s.step();
    }
}

// Sections missing from the document are left as stored, while a section given as an empty array
// clears it: {"secretRules": []} removes every secret rule and touches nothing else.
std::optional<std::string> ConfigStore::importConfig(const nlohmann::json& document) {
    FieldReader top(document, "");
    if (!top.requireObject()) return top.error();
    // A document with none of the four sections is refused instead of succeeding with no change.
    if (!document.contains("monitoredApps") && !document.contains("secretRules") && !document.contains("allowlist") &&
        !document.contains("policies"))
        return std::string("the file has none of \"monitoredApps\", \"secretRules\", \"allowlist\", \"policies\"");

    std::optional<nlohmann::json> apps;
    if (document.contains("monitoredApps")) {
        // Each loop stops at the next item once top holds a problem, and a null list leaves the
        // section empty but still present.
        const auto* list = top.array("monitoredApps", MAX_MONITORED_APPS);
        apps = nlohmann::json::array();
        for (std::size_t i = 0; list && top.ok() && i < list->size(); ++i) {
            auto app = checkMonitoredApp((*list)[i], "monitoredApps[" + std::to_string(i) + "]", top);
            if (app) apps->push_back(std::move(*app));
        }
    }
    std::optional<std::vector<SecretRuleRecord>> rules;
    if (document.contains("secretRules")) {
        const auto* list = top.array("secretRules", MAX_SECRET_RULES);
        rules.emplace();
        for (std::size_t i = 0; list && top.ok() && i < list->size(); ++i) {
            auto rule = checkSecretRule((*list)[i], "secretRules[" + std::to_string(i) + "]", top);
            if (rule) rules->push_back(std::move(*rule));
        }
    }
    std::optional<std::vector<AllowListRecord>> allow;
    if (document.contains("allowlist")) {
        const auto* list = top.array("allowlist", 1'000'000);
        allow.emplace();
        for (std::size_t i = 0; list && top.ok() && i < list->size(); ++i) {
            auto entry = checkAllowListEntry((*list)[i], "allowlist[" + std::to_string(i) + "]", top);
            if (entry) allow->push_back(std::move(*entry));
        }
    }
    std::optional<std::vector<GroupPolicyRecord>> policies;
    if (document.contains("policies")) {
        const auto* list = top.array("policies", MAX_POLICY_LINES);
        policies.emplace();
        for (std::size_t i = 0; list && top.ok() && i < list->size(); ++i) {
            auto line = checkGroupPolicy((*list)[i], "policies[" + std::to_string(i) + "]", top);
            if (line) policies->push_back(std::move(*line));
        }
    }
    // The only place a validation problem is returned; nothing has been written yet.
    if (!top.ok()) return top.error();

    db_.transaction([&](Connection& d) {
        d.serialize(SERIALIZE_CONFIG);
        if (apps) replaceMonitoredApps(d, *apps);
        if (rules) replaceSecretRules(d, *rules);
        if (policies) replaceGroupPolicies(d, *policies);
        if (allow) {
            // Only organisation rows (owner 0) are replaced; entries users added for themselves
            // survive an import.
            d.exec("DELETE FROM allowlist WHERE owner_id = 0");
            Statement s(d,
                        "INSERT INTO allowlist (owner_id, value, id, type, added_by, created_at) "
                        "VALUES (0, ?, ?, ?, ?, ?) ON CONFLICT DO NOTHING");
            // One timestamp serves every imported entry, and each is recorded as added by "admin";
            // a conflicting row is skipped instead of failing the import.
            const auto now = toMillis(now_());
            for (const auto& e : *allow) {
                s.reset();
                s.bind(1, e.value).bind(2, e.id).bind(3, e.type).bind(4, "admin").bind(5, now);
                s.step();
            }
        }
    });
    return std::nullopt;
}

// Each section comes from its own read, and the allow-list is taken without a user.
nlohmann::json ConfigStore::exportConfig() {
    auto policies = nlohmann::json::array();
    for (const auto& line : groupPolicies()) policies.push_back(toJson(line));
    return {{"monitoredApps", monitoredApps()},
            {"secretRules", secretRules()},
            {"allowlist", allowList(std::nullopt)},
            {"policies", std::move(policies)}};
}

}  // namespace fl::server
