/*
 * Converts incidents and their actions to and from stored text and JSON. Each action has one fixed
 * raw string; `incidentActionFromRaw` reverses `rawValue` and also accepts one older spelling.
 * `makeIncidentMetadata` and `entityTypes` write and read the metadata JSON. `toJson` and
 * `incidentFromJson` form a round trip in which the parser throws on any missing or invalid field.
 */
#include "incidents/incident.h"

#include "runtime/console.h"
#include "runtime/hash.h"
#include "runtime/time_format.h"

#include <nlohmann/json.hpp>

#include <set>
#include <stdexcept>

namespace fl {

std::string_view rawValue(IncidentAction action) {
    switch (action) {
        case IncidentAction::redact: return "Redacted submission";
        case IncidentAction::block: return "Blocked submission";
        case IncidentAction::securely: return "Secure share submission";
        case IncidentAction::ignore: return "Ignored submission";
        case IncidentAction::failedRemedy: return "Failed remedy, submission held";
    }
    // Reached only for a value outside the enumerators.
    return "";
}

std::optional<IncidentAction> incidentActionFromRaw(std::string_view raw) {
    // Rows stored by earlier versions named the secure-link remedy so.
    if (raw == "Warn submission") return IncidentAction::securely;
    // Linear search over every action; unknown text yields nullopt.
    for (IncidentAction a : ALL_INCIDENT_ACTIONS) {
        if (rawValue(a) == raw) return a;
    }
    return std::nullopt;
}

std::string makeIncidentMetadata(const std::vector<std::string>& entityLabels) {
    // The set removes duplicates and sorts, e.g. {"PHONE", "EMAIL", "PHONE"} becomes "EMAIL,
    // PHONE".
    const std::set<std::string> distinct(entityLabels.begin(), entityLabels.end());
    std::string joined;
    for (const auto& label : distinct) {
        if (!joined.empty()) joined += ", ";
        joined += label;
    }
    try {
        // `dump` throws on a label that is not valid UTF-8.
        return nlohmann::json{{"entity_types", joined}}.dump();
    } catch (const nlohmann::json::exception&) {
        return "{}";  // a label that is not valid UTF-8
    }
}

std::string makeSnippetHash(std::string_view scannedText) { return sha256Hex(scannedText); }

std::vector<std::string> entityTypes(const Incident& incident, Console& console) {
    try {
        const auto doc = nlohmann::json::parse(incident.metadata);
        if (doc.is_object() && doc.contains("entity_types") && doc["entity_types"].is_string()) {
            // The stored value is one joined string, so "EMAIL, PHONE" comes back as a single
            // entry, not split.
            return {doc["entity_types"].get<std::string>()};
        }
        // Valid JSON without a string "entity_types", such as "{}", yields no types.
        return {};
    } catch (const nlohmann::json::exception& e) {
        console.print(std::string("❌ Metadata parse error: ") + e.what());
        // Unparsable metadata is printed and treated as having no types.
        return {};
    }
}

nlohmann::json toJson(const Incident& incident) {
    nlohmann::json j{
        {"id", incident.id.toString()},
        {"appName", incident.appName},
        {"actionTaken", rawValue(incident.actionTaken)},
        {"timestamp", formatIso8601(incident.timestamp)},
        {"snippetHash", incident.snippetHash},
        {"metadata", incident.metadata},
        {"synced", incident.synced},
    };
    // The key is omitted when there is no rule; the parser treats a missing key and null alike.
    if (incident.ruleId) j["ruleId"] = *incident.ruleId;
    return j;
}

Incident incidentFromJson(const nlohmann::json& json) {
    Incident incident;
    // `at` throws on a missing key and `get` on a wrong JSON type; the invalid_argument checks
    // below cover strings with invalid content.
    auto id = Uuid::parse(json.at("id").get<std::string>());
    if (!id) throw std::invalid_argument("incident id is not a UUID");
    incident.id = *id;
    if (json.contains("ruleId") && !json["ruleId"].is_null()) incident.ruleId = json["ruleId"].get<std::string>();
    incident.appName = json.at("appName").get<std::string>();
    // Also accepts the older "Warn submission" spelling, read as `securely`.
    auto action = incidentActionFromRaw(json.at("actionTaken").get<std::string>());
    if (!action) throw std::invalid_argument("unknown incident action");
    incident.actionTaken = *action;
    auto timestamp = parseIso8601(json.at("timestamp").get<std::string>());
    if (!timestamp) throw std::invalid_argument("incident timestamp is not ISO 8601");
    incident.timestamp = *timestamp;
    incident.snippetHash = json.at("snippetHash").get<std::string>();
    incident.metadata = json.at("metadata").get<std::string>();
    // "synced" must be a JSON boolean, not a number or string.
    incident.synced = json.at("synced").get<bool>();
    return incident;
}

}  // namespace fl
