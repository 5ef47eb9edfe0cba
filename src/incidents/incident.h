#pragma once

#include "runtime/clock.h"
#include "runtime/uuid.h"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fl {

class Console;

// The raw value is also the text shown and uploaded. `failedRemedy`: a redaction or replacement
// that could not be confirmed in the field, so the submission stayed held.
enum class IncidentAction { redact, block, securely, ignore, failedRemedy };

inline constexpr IncidentAction ALL_INCIDENT_ACTIONS[] = {IncidentAction::redact, IncidentAction::block,
                                                          IncidentAction::securely, IncidentAction::ignore,
                                                          IncidentAction::failedRemedy};

std::string_view rawValue(IncidentAction action);
std::optional<IncidentAction> incidentActionFromRaw(std::string_view raw);

// One decision the agent took on a violation.
struct Incident {
    Uuid id;
    std::optional<std::string> ruleId;
    std::string appName;
    IncidentAction actionTaken = IncidentAction::redact;
    WallTime timestamp;
    std::string snippetHash;  // SHA-256 of the scanned text, never the text itself
    std::string metadata;     // small JSON document, see makeIncidentMetadata
    bool synced = false;

    bool operator==(const Incident&) const = default;
};

// {"entity_types": "<distinct labels, ascending, joined by \", \">"}
std::string makeIncidentMetadata(const std::vector<std::string>& entityLabels);
// Lower-case hex SHA-256 of the whole scanned text.
std::string makeSnippetHash(std::string_view scannedText);
// The metadata's entity types for display: one element when present, none when absent or when the
// document does not parse (that case prints a line).
std::vector<std::string> entityTypes(const Incident& incident, Console& console);

// Upload form: upper-case id, raw action, ISO 8601 UTC timestamp, "ruleId" only when present.
nlohmann::json toJson(const Incident& incident);
// Inverse of toJson; throws nlohmann::json::exception or std::invalid_argument on bad input.
Incident incidentFromJson(const nlohmann::json& json);

}  // namespace fl
