/*
 * Stores the admin console's sessions, its audit log and its incident queries in the database. A
 * session token is 32 random bytes, hex-encoded, and is handed back to the caller. Only its
 * SHA-256 hex is stored, so every lookup and delete hashes the presented token first. Sessions are
 * checked against an absolute limit and an idle limit from the policy, and last_used is refreshed
 * only at a throttled interval. Audit rows can be written inside a caller's transaction or in one
 * of their own. Incident searches build their SQL from whichever filters are set.
 */
#include "server/admin_store.h"

#include "runtime/bytes.h"
#include "runtime/hash.h"
#include "runtime/time_format.h"

#include <algorithm>

namespace fl::server {

namespace {

// A session's last use is written at most this often; validating is a read otherwise.
constexpr std::int64_t TOUCH_INTERVAL_MS = 60'000;

}  // namespace

ConsoleSessions::ConsoleSessions(Database& db, NowFn now, ConsolePolicy policy)
    : db_(db), now_(std::move(now)), policy_(policy) {}

// Purging and inserting share one transaction, so expired and abandoned rows are cleared whenever
// a session is created.
std::string ConsoleSessions::create(std::int64_t userId) {
    const std::string token = hexEncode(secureRandomBytes(32));
    db_.transaction([&](Connection& d) {
        const auto now = toMillis(now_());
        // The <= cutoffs mirror the strict > tests in validate, so a row exactly at either limit
        // is both rejected there and purged here.
        Statement purge(d, "DELETE FROM console_sessions WHERE created_at <= ? OR last_used <= ?");
        purge.bind(1, now - std::chrono::duration_cast<std::chrono::milliseconds>(policy_.absolute).count())
            .bind(2, now - std::chrono::duration_cast<std::chrono::milliseconds>(policy_.idle).count());
        purge.step();
        Statement s(d, "INSERT INTO console_sessions (token_hash, user_id, created_at, last_used) VALUES (?, ?, ?, ?)");
        s.bind(1, sha256Hex(token)).bind(2, userId).bind(3, now).bind(4, now);
        s.step();
    });
    return token;
}

std::optional<ConsoleUser> ConsoleSessions::validate(std::string_view token) {
    // Tokens from create are always 64 hex characters, so any other length is refused without
    // hashing or touching the database.
    if (token.size() != 64) return std::nullopt;
    const auto hash = sha256Hex(token);
    const auto now = toMillis(now_());
    const auto oldest = now - std::chrono::duration_cast<std::chrono::milliseconds>(policy_.absolute).count();
    const auto idleSince = now - std::chrono::duration_cast<std::chrono::milliseconds>(policy_.idle).count();
    struct Row {
        ConsoleUser user;
        std::int64_t lastUsed;
    };
    // The join also rejects sessions of disabled users even though their rows remain. is_admin is
    // returned and not checked here, so the role decision belongs to the caller.
    const auto row = db_.read([&](Connection& d) -> std::optional<Row> {
        Statement s(d,
                    "SELECT u.id, u.username, u.is_admin, c.last_used FROM console_sessions c "
                    "JOIN users u ON u.id = c.user_id "
                    "WHERE c.token_hash = ? AND c.created_at > ? AND c.last_used > ? AND u.disabled = 0");
        s.bind(1, hash).bind(2, oldest).bind(3, idleSince);
        if (!s.step()) return std::nullopt;
        return Row{ConsoleUser{s.integer(0), s.text(1), s.integer(2) != 0}, s.integer(3)};
    });
    if (!row) return std::nullopt;
    // Written often enough that a session in use never looks idle, and no more often.
    const auto touchEvery =
        std::min<std::int64_t>(TOUCH_INTERVAL_MS, std::chrono::duration_cast<std::chrono::milliseconds>(policy_.idle).count() / 4);
    // The refresh runs in its own transaction after the read, and it is skipped when the stored
    // last_used is still recent.
    if (now - row->lastUsed >= touchEvery) {
        db_.transaction([&](Connection& d) {
            Statement touch(d, "UPDATE console_sessions SET last_used = ? WHERE token_hash = ?");
            touch.bind(1, now).bind(2, hash);
            touch.step();
        });
    }
    return row->user;
}

void ConsoleSessions::end(std::string_view token) {
    // Unlike validate, lengths other than 64 are passed on. An unknown token hashes to nothing
    // stored and deletes no row.
    if (token.empty() || token.size() > 128) return;
    db_.transaction([&](Connection& d) {
        Statement s(d, "DELETE FROM console_sessions WHERE token_hash = ?");
        s.bind(1, sha256Hex(token));
        s.step();
    });
}

AuditLog::AuditLog(Database& db, NowFn now) : db_(db), now_(std::move(now)) {}

// Taking the caller's connection lets the audit row commit or roll back together with the change
// it describes. Absent before or after values are stored as NULL, not as JSON null.
void AuditLog::record(Connection& d, std::string_view actor, std::string_view action, std::string_view target,
                      const std::optional<nlohmann::json>& before, const std::optional<nlohmann::json>& after) {
    Statement s(d, "INSERT INTO audit_log (at, actor, action, target, before_json, after_json) VALUES (?, ?, ?, ?, ?, ?)");
    s.bind(1, toMillis(now_())).bind(2, actor).bind(3, action).bind(4, target);
    s.bind(5, before ? std::optional<std::string>(before->dump()) : std::nullopt);
    s.bind(6, after ? std::optional<std::string>(after->dump()) : std::nullopt);
    s.step();
}

// For changes not already inside a transaction; this opens one just for the audit row.
void AuditLog::record(std::string_view actor, std::string_view action, std::string_view target,
                      const std::optional<nlohmann::json>& before, const std::optional<nlohmann::json>& after) {
    db_.transaction([&](Connection& d) { record(d, actor, action, target, before, after); });
}

// Pages are newest first by id, not by the at time. The offset skips that many rows.
std::vector<AuditEntry> AuditLog::list(std::size_t offset, std::size_t limit) {
    return db_.read([&](Connection& d) {
        std::vector<AuditEntry> entries;
        Statement s(d,
                    "SELECT id, at, actor, action, target, before_json, after_json FROM audit_log "
                    "ORDER BY id DESC LIMIT ? OFFSET ?");
        s.bind(1, static_cast<std::int64_t>(limit)).bind(2, static_cast<std::int64_t>(offset));
        while (s.step()) {
            entries.push_back(AuditEntry{s.integer(0), fromMillis(s.integer(1)), s.text(2), s.text(3), s.text(4),
                                         s.optionalText(5), s.optionalText(6)});
        }
        return entries;
    });
}

namespace {

// LIKE with the pattern's own wildcards taken literally.
std::string likeContaining(std::string_view text) {
    // For example, "50%_off" becomes "%50\%\_off%". This matches only with the ESCAPE '\' clause
    // that findIncidents adds.
    std::string out = "%";
    for (char c : text) {
        if (c == '%' || c == '_' || c == '\\') out += '\\';
        out += c;
    }
    out += '%';
    return out;
}

// Column indexes follow INCIDENT_COLUMNS. The session_id column is exposed as deviceId, and
// received_at is stored as milliseconds and returned in ISO 8601. ruleId is added only when the
// column is not NULL.
nlohmann::json incidentFrom(const Statement& s) {
    nlohmann::json i{{"id", s.text(0)},
                     {"appName", s.text(2)},
                     {"actionTaken", s.text(3)},
                     {"timestamp", s.text(4)},
                     {"snippetHash", s.text(5)},
                     {"metadata", s.text(6)},
                     {"username", s.text(7)},
                     {"deviceId", s.integer(8)},
                     {"receivedAt", formatIso8601(fromMillis(s.integer(9)))}};
    if (!s.isNull(1)) i["ruleId"] = s.text(1);
    return i;
}

constexpr const char* INCIDENT_COLUMNS =
    "SELECT id, rule_id, app_name, action_taken, timestamp, snippet_hash, metadata, username, session_id, "
    "received_at FROM incidents";

}  // namespace

nlohmann::json findIncidents(Database& db, const IncidentFilter& f, std::size_t offset, std::size_t limit) {
    // "1 = 1" lets each filter append with AND. Values go into texts in the same order their
    // placeholders are appended, which the binding loop depends on.
    std::string sql = std::string(INCIDENT_COLUMNS) + " WHERE 1 = 1";
    std::vector<std::string> texts;
    if (!f.user.empty()) sql += " AND username = ?", texts.push_back(f.user);
    if (!f.app.empty()) sql += " AND app_name = ?", texts.push_back(f.app);
    if (!f.action.empty()) sql += " AND action_taken = ?", texts.push_back(f.action);
    if (!f.label.empty()) sql += " AND metadata LIKE ? ESCAPE '\\'", texts.push_back(likeContaining(f.label));
    if (!f.from.empty()) sql += " AND timestamp >= ?", texts.push_back(f.from);
    // '~' sorts after every character of an ISO time, so the whole day of `to` is inside.
    if (!f.to.empty()) sql += " AND timestamp <= ?", texts.push_back(f.to + "~");
    // The device placeholder comes after all text filters, so it is bound right after them and
    // before limit and offset.
    if (f.device) sql += " AND session_id = ?";
    // id breaks ties between equal timestamps, so consecutive pages neither repeat nor skip rows.
    sql += " ORDER BY timestamp DESC, id LIMIT ? OFFSET ?";
    return db.read([&](Connection& d) {
        Statement s(d, sql);
        int at = 1;
        for (const auto& t : texts) s.bind(at++, t);
        if (f.device) s.bind(at++, *f.device);
        s.bind(at++, static_cast<std::int64_t>(limit)).bind(at++, static_cast<std::int64_t>(offset));
        auto list = nlohmann::json::array();
        while (s.step()) list.push_back(incidentFrom(s));
        return list;
    });
}

// Returns nullopt when no incident has this id.
std::optional<nlohmann::json> findIncident(Database& db, std::string_view id) {
    return db.read([&](Connection& d) -> std::optional<nlohmann::json> {
        Statement s(d, std::string(INCIDENT_COLUMNS) + " WHERE id = ?");
        s.bind(1, id);
        if (!s.step()) return std::nullopt;
        return incidentFrom(s);
    });
}

}  // namespace fl::server
