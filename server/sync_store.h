#pragma once

// What agents report: heartbeats (the device registry), incidents and failure telemetry.

#include "server/account_store.h"
#include "server/database.h"
#include "server/field_reader.h"
#include "server/server_clock.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace fl::server {

struct Heartbeat {
    std::string hostname;
    std::string agentVersion;
    std::string policyVersion;
    std::string osVersion;
    // What newer agents add; absent from older ones. Shown to the administrator as sent.
    std::optional<std::string> modelVersion;
    std::optional<std::string> protection;     // whether the agent is protecting
    std::optional<std::string> accessibility;  // the desktop permissions the agent holds
    std::optional<std::string> notifications;
};

struct IncidentRecord {
    std::string id;  // canonical upper-case UUID
    std::optional<std::string> ruleId;
    std::string appName;
    std::string actionTaken;
    std::string timestamp;  // ISO 8601, as the agent sent it
    std::string snippetHash;
    std::string metadata;
};

struct TelemetryRecord {
    std::string timestamp;
    std::string phase;
    std::string errorMessage;
    std::string osVersion;
    std::string networkType;
};

struct IncidentBatchResult {
    std::size_t stored = 0;
    std::size_t duplicates = 0;
};

inline constexpr std::size_t MAX_INCIDENTS_PER_BATCH = 1000;

// Parsers of the request bodies; nullopt with the reader's error set when the body is wrong.
std::optional<Heartbeat> parseHeartbeat(FieldReader& reader);
std::optional<std::vector<IncidentRecord>> parseIncidentBatch(const nlohmann::json& body, std::string& error);
std::optional<TelemetryRecord> parseTelemetry(FieldReader& reader);

class SyncStore {
public:
    SyncStore(Database& db, NowFn now);

    void recordHeartbeat(const Principal& who, std::string_view remoteAddress, const Heartbeat& heartbeat);
    // Stores the batch in one transaction; an id already stored is kept as it was.
    IncidentBatchResult storeIncidents(const Principal& who, const std::vector<IncidentRecord>& incidents);
    void storeTelemetry(const Principal& who, const TelemetryRecord& record);

    nlohmann::json listDevices();
    nlohmann::json listIncidents();
    nlohmann::json listTelemetry();
    std::int64_t incidentCount();

private:
    Database& db_;
    NowFn now_;
};

}  // namespace fl::server
