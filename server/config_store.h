#pragma once

// What the administrator configures and every agent pulls: monitored applications, secret rules
// and the organisation's allow-list.

#include "server/config_validation.h"
#include "server/database.h"
#include "server/server_clock.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace fl::server {

enum class AllowListAdd { created, existing };

class ConfigStore {
public:
    ConfigStore(Database& db, NowFn now);

    nlohmann::json monitoredApps();
    nlohmann::json secretRules();
    nlohmann::json allowList();

    // One entry per value: posting a known value again keeps the first entry.
    AllowListAdd addAllowListEntry(const AllowListRecord& entry, std::string_view addedBy);

    // {"monitoredApps": [...], "secretRules": [...], "allowlist": [...]}; each section present
    // replaces the stored one. Everything is checked before anything is written. Returns the
    // problem, or nullopt on success.
    std::optional<std::string> importConfig(const nlohmann::json& document);
    nlohmann::json exportConfig();

    // Writes the sections without checks; used for the built-in defaults, which are tested.
    static void replaceMonitoredApps(Database& db, const nlohmann::json& apps);
    static void replaceSecretRules(Database& db, const std::vector<SecretRuleRecord>& rules);

private:
    Database& db_;
    NowFn now_;
};

}  // namespace fl::server
