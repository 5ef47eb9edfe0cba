/*
 * Defines the server's database schema as an ordered list of named migrations, each a function run
 * against the database. The entries create the tables for accounts and tokens, configuration,
 * agent reports, secret shares and the login throttle, then alter earlier tables in place. The
 * configuration step also seeds the monitored apps with the built-in defaults through ConfigStore.
 * The last step rebuilds the allowlist with an owner column: it copies rows into a new table,
 * drops the old one and renames the new one into its place.
 */
#include "server/migrations.h"

#include "server/config_store.h"
#include "server/default_config.h"

namespace fl::server {

std::vector<Migration> serverMigrations() {
    // In 007, an entry added by 'admin', or by a name with no user row, gets owner 0. Any other
    // entry gets its adder's user id; a value added by a user with id 3 becomes owner 3's. INSERT
    // OR IGNORE keeps the first row for each (owner, value) pair.
    return {
        {"001-accounts",
         [](Database& d) {
             // With foreign keys enforced, deleting a user removes its sessions, and deleting a
             // session removes its access tokens. The session index serves finding all tokens of
             // one session.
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
             // `position` as the integer key keeps each list in its stored order. The original
             // allowlist takes each value at most once.
             d.exec(
                 "CREATE TABLE monitored_apps (position INTEGER PRIMARY KEY, id TEXT NOT NULL, json TEXT NOT NULL);"
                 "CREATE TABLE secret_rules (position INTEGER PRIMARY KEY, id TEXT NOT NULL, "
                 "display_name TEXT NOT NULL, regex TEXT NOT NULL);"
                 "CREATE TABLE allowlist (value TEXT PRIMARY KEY, id TEXT NOT NULL, type TEXT NOT NULL, "
                 "added_by TEXT NOT NULL, created_at INTEGER NOT NULL);");
             // The defaults are written in the same migration, so a fresh database starts with
             // monitored apps rather than an empty list.
             ConfigStore::replaceMonitoredApps(d, defaultMonitoredApps());
         }},
        {"003-agent-reports",
         [](Database& d) {
             // A device row is keyed by session, so each session has at most one. An incident's
             // text id is its primary key, so a second incident with the same id conflicts.
             // rule_id is the only nullable incident column.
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
             // The index on expires_at serves lookups and purges by expiry. A share is stored as
             // its ciphertext and IV.
             d.exec(
                 "CREATE TABLE secret_shares (id TEXT PRIMARY KEY, ciphertext TEXT NOT NULL, iv TEXT NOT NULL, "
                 "user_id INTEGER NOT NULL, created_at INTEGER NOT NULL, expires_at INTEGER NOT NULL);"
                 "CREATE INDEX secret_shares_expiry ON secret_shares(expires_at);");
         }},
        {"005-login-throttle",
         [](Database& d) {
             // The index on last_failure serves LoginThrottle's purge of keys whose last failure
             // is older than the window.
             d.exec(
                 "CREATE TABLE login_throttle (key TEXT PRIMARY KEY, failures INTEGER NOT NULL, "
                 "last_failure INTEGER NOT NULL);"
                 "CREATE INDEX login_throttle_age ON login_throttle(last_failure);");
         }},
        {"006-retired-tokens",
         [](Database& d) { d.exec("ALTER TABLE access_tokens ADD COLUMN retired_at INTEGER;"); }},
        {"007-allowlist-owners",
         [](Database& d) {
             // Entries were one per value for everyone; now the organisation's list (owner 0, set by
             // the administrator) and each user's own. Entries an agent added become its user's.
             d.exec(
                 "CREATE TABLE allowlist_scoped (owner_id INTEGER NOT NULL, value TEXT NOT NULL, id TEXT NOT NULL, "
                 "type TEXT NOT NULL, added_by TEXT NOT NULL, created_at INTEGER NOT NULL, "
                 "PRIMARY KEY (owner_id, value));"
                 "INSERT OR IGNORE INTO allowlist_scoped (owner_id, value, id, type, added_by, created_at) "
                 "SELECT CASE WHEN a.added_by = 'admin' THEN 0 ELSE "
                 "COALESCE((SELECT u.id FROM users u WHERE u.username = a.added_by), 0) END, a.value, a.id, a.type, "
                 "a.added_by, a.created_at FROM allowlist a;"
                 "DROP TABLE allowlist;"
                 "ALTER TABLE allowlist_scoped RENAME TO allowlist;");
         }},
    };
}

}  // namespace fl::server
