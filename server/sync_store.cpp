/*
 * Parses and stores what agents send (heartbeats, incident batches and telemetry) and lists it
 * back as JSON. The parsers validate through a FieldReader and return nullopt when any field
 * fails. The store methods therefore get checked records, which they bind to parameterized
 * statements inside one transaction each. Devices are keyed by session id and updated in place,
 * incidents that conflict on insert are skipped and counted, and telemetry is only appended. Times
 * the server records are stored as milliseconds and turned into ISO 8601 text when listed.
 */
#include "server/sync_store.h"

#include "runtime/time_format.h"
#include "runtime/uuid.h"

namespace fl::server {
namespace {

constexpr std::size_t SHORT_TEXT = 256;

// Turns stored milliseconds back into ISO 8601 text for the listings.
std::string iso(std::int64_t millis) { return formatIso8601(fromMillis(millis)); }

}  // namespace

// The four host and version fields are required; the four reported states may be absent.
std::optional<Heartbeat> parseHeartbeat(FieldReader& r) {
    if (!r.requireObject()) return std::nullopt;
    Heartbeat h;
    h.hostname = r.text("hostname", SHORT_TEXT);
    h.agentVersion = r.text("agentVersion", SHORT_TEXT);
    h.policyVersion = r.text("policyVersion", SHORT_TEXT);
    h.osVersion = r.text("osVersion", SHORT_TEXT);
    h.modelVersion = r.optionalText("modelVersion", SHORT_TEXT);
    h.protection = r.optionalText("protection", SHORT_TEXT);
    h.accessibility = r.optionalText("accessibility", SHORT_TEXT);
    h.notifications = r.optionalText("notifications", SHORT_TEXT);
    if (!r.ok()) return std::nullopt;
    return h;
}

// Checks the whole batch before anything is stored: more than MAX_INCIDENTS_PER_BATCH elements are
// refused unread, and the first invalid element fails the batch. Each element's reader gets "[i]"
// as its path, such as "[3]" for the fourth element.
std::optional<std::vector<IncidentRecord>> parseIncidentBatch(const nlohmann::json& body, std::string& error) {
    if (!body.is_array()) {
        error = "body: must be a JSON array of incidents";
        return std::nullopt;
    }
    if (body.size() > MAX_INCIDENTS_PER_BATCH) {
        error = "body: more than " + std::to_string(MAX_INCIDENTS_PER_BATCH) + " incidents in one batch";
        return std::nullopt;
    }
    std::vector<IncidentRecord> out;
    out.reserve(body.size());
    for (std::size_t i = 0; i < body.size(); ++i) {
        FieldReader r(body[i], "[" + std::to_string(i) + "]");
        if (!r.requireObject()) {
            error = r.error();
            return std::nullopt;
        }
        IncidentRecord rec;
        // The id text is bounded at 64 characters before parsing; a UUID needs 36.
        const auto id = r.text("id", 64);
        if (r.ok()) {
            // The id is stored in the form Uuid::toString gives, so equal UUIDs are stored as
            // equal text.
            if (auto uuid = Uuid::parse(id)) {
                rec.id = uuid->toString();
            } else {
                r.fail(r.path("id"), "must be a UUID (8-4-4-4-12 hexadecimal digits)");
            }
        }
        rec.ruleId = r.optionalText("ruleId", SHORT_TEXT);
        rec.appName = r.text("appName", SHORT_TEXT);
        rec.actionTaken = r.text("actionTaken", 64, false);
        const auto ts = r.text("timestamp", 64);
        if (r.ok()) {
            // Kept as sent (fractions and offsets included); it only has to be a valid date.
            if (parseIso8601(ts)) {
                rec.timestamp = ts;
            } else {
                r.fail(r.path("timestamp"), "must be an ISO 8601 date and time");
            }
        }
        const auto hash = r.text("snippetHash", 128);
        if (r.ok()) {
            // The hash is stored normalized, not as sent.
            if (auto hex = normalizeSha256Hex(hash)) {
                rec.snippetHash = *hex;
            } else {
                r.fail(r.path("snippetHash"), "must be a SHA-256 in 64 hexadecimal characters");
            }
        }
        rec.metadata = r.text("metadata", 4096);
        (void)r.optionalFlag("synced");
        // The reader's error becomes the batch's error, and nothing from this batch is returned.
        if (!r.ok()) {
            error = r.error();
            return std::nullopt;
        }
        out.push_back(std::move(rec));
    }
    return out;
}

// The timestamp must parse as ISO 8601 and is then kept as sent, like an incident's. The field
// names use underscores and are listed back under the same names.
std::optional<TelemetryRecord> parseTelemetry(FieldReader& r) {
    if (!r.requireObject()) return std::nullopt;
    TelemetryRecord t;
    const auto ts = r.text("timestamp", 64);
    if (r.ok()) {
        if (parseIso8601(ts)) {
            t.timestamp = ts;
        } else {
            r.fail(r.path("timestamp"), "must be an ISO 8601 date and time");
        }
    }
    t.phase = r.text("phase", SHORT_TEXT, false);
    // The error message may be up to 8192 characters, far beyond the 256 allowed for the other
    // text fields.
    t.errorMessage = r.text("error_message", 8192);
    t.osVersion = r.text("os_version", SHORT_TEXT);
    t.networkType = r.text("network_type", SHORT_TEXT);
    if (!r.ok()) return std::nullopt;
    return t;
}

SyncStore::SyncStore(Database& db, NowFn now) : db_(db), now_(std::move(now)) {}

void SyncStore::recordHeartbeat(const Principal& who, std::string_view remoteAddress, const Heartbeat& h) {
    // An upsert on session_id. The first heartbeat inserts with first_seen and last_seen both now
    // and heartbeats 1. Later ones replace the host, version, address and state fields and
    // last_seen, leave first_seen alone and add one to heartbeats, so a device that has sent 3
    // heartbeats lists heartbeats 3 and its first time.
    db_.transaction([&](Connection& d) {
        Statement s(d,
                    "INSERT INTO devices (session_id, username, hostname, agent_version, policy_version, os_version, "
                    "remote_address, first_seen, last_seen, heartbeats, model_version, protection, accessibility, "
                    "notifications) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 1, ?, ?, ?, ?) "
                    "ON CONFLICT(session_id) DO UPDATE SET hostname = excluded.hostname, "
                    "agent_version = excluded.agent_version, policy_version = excluded.policy_version, "
                    "os_version = excluded.os_version, remote_address = excluded.remote_address, "
                    "last_seen = excluded.last_seen, heartbeats = devices.heartbeats + 1, "
                    "model_version = excluded.model_version, protection = excluded.protection, "
                    "accessibility = excluded.accessibility, notifications = excluded.notifications");
        const auto now = toMillis(now_());
        s.bind(1, who.sessionId)
            .bind(2, who.username)
            .bind(3, h.hostname)
            .bind(4, h.agentVersion)
            .bind(5, h.policyVersion)
            .bind(6, h.osVersion)
            .bind(7, remoteAddress)
            .bind(8, now)
            .bind(9, now)
            .bind(10, h.modelVersion)
            .bind(11, h.protection)
            .bind(12, h.accessibility)
            .bind(13, h.notifications);
        s.step();
    });
}

IncidentBatchResult SyncStore::storeIncidents(const Principal& who, const std::vector<IncidentRecord>& incidents) {
    return db_.transaction([&](Connection& d) {
        IncidentBatchResult result;
        Statement s(d,
                    "INSERT INTO incidents (id, rule_id, app_name, action_taken, timestamp, snippet_hash, "
                    "metadata, username, session_id, received_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
                    "ON CONFLICT DO NOTHING");
        // All incidents of a batch share one received_at.
        const auto now = toMillis(now_());
        for (const auto& i : incidents) {
            s.reset();
            s.bind(1, i.id)
                .bind(2, i.ruleId)
                .bind(3, i.appName)
                .bind(4, i.actionTaken)
                .bind(5, i.timestamp)
                .bind(6, i.snippetHash)
                .bind(7, i.metadata)
                .bind(8, who.username)
                .bind(9, who.sessionId)
                .bind(10, now);
            s.step();
            // ON CONFLICT DO NOTHING changes no row when an incident conflicts with one already
            // stored, so changes() reads 0 and it counts as a duplicate. A batch of three with one
            // incident already present gives stored 2, duplicates 1.
            if (d.changes() == 1) {
                ++result.stored;
            } else {
                ++result.duplicates;
            }
        }
        return result;
    });
}

// Each telemetry report is appended; nothing merges or deduplicates it.
void SyncStore::storeTelemetry(const Principal& who, const TelemetryRecord& t) {
    db_.transaction([&](Connection& d) {
        Statement s(d,
                    "INSERT INTO telemetry (timestamp, phase, error_message, os_version, network_type, username, "
                    "session_id, received_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
        s.bind(1, t.timestamp)
            .bind(2, t.phase)
            .bind(3, t.errorMessage)
            .bind(4, t.osVersion)
            .bind(5, t.networkType)
            .bind(6, who.username)
            .bind(7, who.sessionId)
            .bind(8, toMillis(now_()));
        s.step();
    });
}

nlohmann::json SyncStore::listDevices() {
    // Devices come in order of first heartbeat, with ties broken by session id.
    return db_.read([](Connection& d) {
        auto list = nlohmann::json::array();
        Statement s(d,
                    "SELECT session_id, username, hostname, agent_version, policy_version, os_version, remote_address, "
                    "first_seen, last_seen, heartbeats, model_version, protection, accessibility, notifications "
                    "FROM devices ORDER BY first_seen, session_id");
        while (s.step()) {
            // deviceId is the session_id column. The four reported states appear only when their
            // column is not NULL, so the listing omits keys a device never reported.
            nlohmann::json device{{"deviceId", s.integer(0)},
                            {"username", s.text(1)},
                            {"hostname", s.text(2)},
                            {"agentVersion", s.text(3)},
                            {"policyVersion", s.text(4)},
                            {"osVersion", s.text(5)},
                            {"remoteAddress", s.text(6)},
                            {"firstSeen", iso(s.integer(7))},
                            {"lastSeen", iso(s.integer(8))},
                            {"heartbeats", s.integer(9)}};
            const char* reported[] = {"modelVersion", "protection", "accessibility", "notifications"};
            for (int i = 0; i < 4; ++i) {
                if (!s.isNull(10 + i)) device[reported[i]] = s.text(10 + i);
            }
            list.push_back(std::move(device));
        }
        return list;
    });
}

nlohmann::json SyncStore::listIncidents() {
    return db_.read([](Connection& d) {
        auto list = nlohmann::json::array();
        Statement s(d,
                    "SELECT id, rule_id, app_name, action_taken, timestamp, snippet_hash, metadata, username, "
                    "session_id, received_at FROM incidents ORDER BY timestamp, id");
        while (s.step()) {
            nlohmann::json i{{"id", s.text(0)},
                             {"appName", s.text(2)},
                             {"actionTaken", s.text(3)},
                             {"timestamp", s.text(4)},
                             {"snippetHash", s.text(5)},
                             {"metadata", s.text(6)},
                             {"username", s.text(7)},
                             {"deviceId", s.integer(8)},
                             {"receivedAt", iso(s.integer(9))}};
            // ruleId is optional in a batch, so it is listed only when stored.
            if (!s.isNull(1)) i["ruleId"] = s.text(1);
            list.push_back(std::move(i));
        }
        return list;
    });
}

nlohmann::json SyncStore::listTelemetry() {
    return db_.read([](Connection& d) {
        auto list = nlohmann::json::array();
        // Telemetry is listed in id order, not by its timestamp.
        Statement s(d,
                    "SELECT timestamp, phase, error_message, os_version, network_type, username, session_id, "
                    "received_at FROM telemetry ORDER BY id");
        while (s.step()) {
            list.push_back({{"timestamp", s.text(0)},
                            {"phase", s.text(1)},
                            {"error_message", s.text(2)},
                            {"os_version", s.text(3)},
                            {"network_type", s.text(4)},
                            {"username", s.text(5)},
                            {"deviceId", s.integer(6)},
                            {"receivedAt", iso(s.integer(7))}});
        }
        return list;
    });
}

// Counts stored incidents; duplicates were never inserted, so they are not counted.
std::int64_t SyncStore::incidentCount() {
    return db_.read([](Connection& d) {
        Statement s(d, "SELECT COUNT(*) FROM incidents");
        s.step();
        return s.integer(0);
    });
}

}  // namespace fl::server
