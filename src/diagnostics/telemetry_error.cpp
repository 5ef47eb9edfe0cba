/*
 * Turns one telemetry failure record into the JSON object the uploader sends, with snake-case keys
 * and an ISO 8601 timestamp.
 */
#include "diagnostics/telemetry_error.h"

#include "runtime/time_format.h"

#include <nlohmann/json.hpp>

namespace fl {

nlohmann::json toJson(const TelemetryError& record) {
    return nlohmann::json{
        {"timestamp", formatIso8601(record.timestamp)},
        {"phase", record.phase},
        {"error_message", record.errorMessage},
        {"os_version", record.osVersion},
        {"network_type", record.networkType},
    };
}

}  // namespace fl
