#pragma once

// What the administrator configures and every agent pulls: monitored applications, secret rules
// and the organisation's allow-list.

#include "server/config_validation.h"
#include "server/database.h"
#include "server/server_clock.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <vector>
#include <string>

namespace fl::server {

enum class AllowListAdd { created, existing };
enum class AllowListRemove { removed, organisation, missing };

inline constexpr std::int64_t ORGANISATION = 0;  // owner of the administrator's allow-list entries

class ConfigStore {
public:
    ConfigStore(Database& db, NowFn now);

    nlohmann::json monitoredApps();
    nlohmann::json secretRules();
    // The administrator's policy lines, in their order: {"group", "label", "textContains"?, "action"}.
    std::vector<GroupPolicyRecord> groupPolicies();
    // What agents pull: the lines as one policy in the agents' form (a rule per line, those that
    // also look at the text first), or [] when there are none and agents keep their built-in one.
    nlohmann::json agentPolicies();
    // The organisation's entries (owner 0, set by the administrator) and, with a user, that user's
    // own; never another user's: an entry is the hash of a text its user chose to let through.
    nlohmann::json allowList(std::optional<std::int64_t> userId);

    // An entry of the user's own; a value already on the organisation's list or theirs is kept as it was.
    AllowListAdd addAllowListEntry(const AllowListRecord& entry, std::int64_t userId, std::string_view addedBy);
    // Takes back one of the user's own entries. The organisation's entries are the administrator's
    // to change, and another user's are not seen at all (`missing`).
    AllowListRemove removeAllowListEntry(std::string_view value, std::int64_t userId);

    // {"monitoredApps": [...], "secretRules": [...], "allowlist": [...], "policies": [...]}; each section present
    // replaces the stored one. Everything is checked before anything is written. Returns the
    // problem, or nullopt on success.
    std::optional<std::string> importConfig(const nlohmann::json& document);
    nlohmann::json exportConfig();

    // Writes the sections without checks; used for the built-in defaults, which are tested.
    static void replaceMonitoredApps(Connection& db, const nlohmann::json& apps);
    static void replaceSecretRules(Connection& db, const std::vector<SecretRuleRecord>& rules);
    static void replaceGroupPolicies(Connection& db, const std::vector<GroupPolicyRecord>& lines);

private:
    Database& db_;
    NowFn now_;
};

}  // namespace fl::server
