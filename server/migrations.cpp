#include "server/migrations.h"

#include "server/config_store.h"
#include "server/default_config.h"

namespace fl::server {

std::vector<Migration> serverMigrations() {
    return {
        {"001-accounts",
         [](Database& d) {
             d.exec(
                 "CREATE TABLE users (id INTEGER PRIMARY KEY, username TEXT NOT NULL UNIQUE, "
                 "password_hash TEXT NOT NULL, created_at INTEGER NOT NULL);"
                 "CREATE TABLE sessions (id INTEGER PRIMARY KEY, "
                 "user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE, created_at INTEGER NOT NULL, "
                 "refresh_token_hash TEXT NOT NULL UNIQUE);"
                 "CREATE TABLE access_tokens (token_hash TEXT PRIMARY KEY, "
                 "session_id INTEGER NOT NULL REFERENCES sessions(id) ON DELETE CASCADE, issued_at INTEGER NOT NULL, "
                 "expires_at INTEGER NOT NULL, refresh_until INTEGER NOT NULL);"
                 "CREATE INDEX access_tokens_session ON access_tokens(session_id);");
         }},
        {"002-configuration",
         [](Database& d) {
             d.exec(
                 "CREATE TABLE monitored_apps (position INTEGER PRIMARY KEY, id TEXT NOT NULL, json TEXT NOT NULL);"
                 "CREATE TABLE secret_rules (position INTEGER PRIMARY KEY, id TEXT NOT NULL, "
                 "display_name TEXT NOT NULL, regex TEXT NOT NULL);"
                 "CREATE TABLE allowlist (value TEXT PRIMARY KEY, id TEXT NOT NULL, type TEXT NOT NULL, "
                 "added_by TEXT NOT NULL, created_at INTEGER NOT NULL);");
             ConfigStore::replaceMonitoredApps(d, defaultMonitoredApps());
         }},
        {"003-agent-reports",
         [](Database& d) {
             d.exec(
                 "CREATE TABLE devices (session_id INTEGER PRIMARY KEY, username TEXT NOT NULL, "
                 "hostname TEXT NOT NULL, agent_version TEXT NOT NULL, policy_version TEXT NOT NULL, "
                 "os_version TEXT NOT NULL, remote_address TEXT NOT NULL, first_seen INTEGER NOT NULL, "
                 "last_seen INTEGER NOT NULL, heartbeats INTEGER NOT NULL);"
                 "CREATE TABLE incidents (id TEXT PRIMARY KEY, rule_id TEXT, app_name TEXT NOT NULL, "
                 "action_taken TEXT NOT NULL, timestamp TEXT NOT NULL, snippet_hash TEXT NOT NULL, "
                 "metadata TEXT NOT NULL, username TEXT NOT NULL, session_id INTEGER NOT NULL, "
                 "received_at INTEGER NOT NULL);"
                 "CREATE INDEX incidents_timestamp ON incidents(timestamp);"
                 "CREATE TABLE telemetry (id INTEGER PRIMARY KEY, timestamp TEXT NOT NULL, phase TEXT NOT NULL, "
                 "error_message TEXT NOT NULL, os_version TEXT NOT NULL, network_type TEXT NOT NULL, "
                 "username TEXT NOT NULL, session_id INTEGER NOT NULL, received_at INTEGER NOT NULL);");
         }},
        {"004-secret-shares",
         [](Database& d) {
             d.exec(
                 "CREATE TABLE secret_shares (id TEXT PRIMARY KEY, ciphertext TEXT NOT NULL, iv TEXT NOT NULL, "
                 "user_id INTEGER NOT NULL, created_at INTEGER NOT NULL, expires_at INTEGER NOT NULL);"
                 "CREATE INDEX secret_shares_expiry ON secret_shares(expires_at);");
         }},
    };
}

}  // namespace fl::server
