#pragma once

// What the administrator's console keeps: its sign-in sessions (a cookie's hash, with an idle and
// an absolute lifetime), the audit log of every change made through it, and the filtered reads of
// incidents its pages show.

#include "server/database.h"
#include "server/server_clock.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace fl::server {

struct ConsolePolicy {
    std::chrono::seconds idle{30 * 60};          // a session unused this long ends
    std::chrono::seconds absolute{8 * 3600};     // and every session ends this long after sign-in
};

struct ConsoleUser {
    std::int64_t userId = 0;
    std::string username;
    bool administrator = false;
};

class ConsoleSessions {
public:
    ConsoleSessions(Database& db, NowFn now, ConsolePolicy policy = {});

    // A new session for the account; the returned value goes into the cookie and is stored only
    // as its hash.
    std::string create(std::int64_t userId);
    // The session's account, read afresh (a role taken away or an account disabled counts at
    // once), or nullopt when the session is unknown, idle too long, or too old.
    std::optional<ConsoleUser> validate(std::string_view token);
    void end(std::string_view token);

    const ConsolePolicy& policy() const { return policy_; }

private:
    Database& db_;
    NowFn now_;
    ConsolePolicy policy_;
};

struct AuditEntry {
    std::int64_t id = 0;
    WallTime at;
    std::string actor;
    std::string action;
    std::string target;
    std::optional<std::string> before;  // JSON
    std::optional<std::string> after;   // JSON
};

class AuditLog {
public:
    AuditLog(Database& db, NowFn now);

    // Inside the transaction that makes the change, so a change is never without its record.
    void record(Connection& db, std::string_view actor, std::string_view action, std::string_view target,
                const std::optional<nlohmann::json>& before, const std::optional<nlohmann::json>& after);
    void record(std::string_view actor, std::string_view action, std::string_view target,
                const std::optional<nlohmann::json>& before, const std::optional<nlohmann::json>& after);
    // Newest first.
    std::vector<AuditEntry> list(std::size_t offset, std::size_t limit);

private:
    Database& db_;
    NowFn now_;
};

// Incidents as the console filters them. Empty fields do not filter; `from` and `to` are dates
// (YYYY-MM-DD) compared with the incident's own time, `to` including its whole day.
struct IncidentFilter {
    std::string user;
    std::optional<std::int64_t> device;
    std::string app;
    std::string label;   // an entity type the incident's metadata names
    std::string action;
    std::string from;
    std::string to;
};

// Newest first; `limit` rows from `offset`.
nlohmann::json findIncidents(Database& db, const IncidentFilter& filter, std::size_t offset, std::size_t limit);
std::optional<nlohmann::json> findIncident(Database& db, std::string_view id);

}  // namespace fl::server
