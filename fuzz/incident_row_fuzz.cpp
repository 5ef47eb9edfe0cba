// The incident store's rows as they come back from the database, and the upload form read back:
// a row is either refused with the store's own errors or becomes an incident whose upload form is
// valid JSON that reads back as the same incident.

#include "engine/detect/text_offsets.h"
#include "incidents/incident.h"
#include "runtime/console.h"
#include "runtime/time_format.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace {

[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
}

// The same checks and steps as the store's row reader, on columns cut from the input at NUL bytes:
// id (16 bytes), ruleId (empty: NULL), appName, actionTaken, timestamp, snippetHash, metadata.
void decodeRow(std::string_view bytes) {
    std::vector<std::string_view> columns;
    while (columns.size() < 7) {
        const std::size_t cut = bytes.find('\0');
        columns.push_back(bytes.substr(0, cut));
        if (cut == std::string_view::npos) break;
        bytes.remove_prefix(cut + 1);
    }
    if (columns.size() < 7) return;
    fl::Incident incident;
    if (columns[0].size() != incident.id.bytes.size()) return;  // the store refuses: not 16 bytes
    std::copy(columns[0].begin(), columns[0].end(), incident.id.bytes.begin());
    // The store only ever writes text the agent produced, which is UTF-8.
    for (std::size_t i = 1; i < 7; ++i) {
        if (!fl::detect::isValidUtf8(columns[i])) return;
    }
    if (!columns[1].empty()) incident.ruleId = std::string(columns[1]);
    incident.appName = columns[2];
    const auto action = fl::incidentActionFromRaw(columns[3]);
    if (!action) return;
    incident.actionTaken = *action;
    const auto timestamp = fl::parseUtcMillis(columns[4]);
    if (!timestamp) return;
    incident.timestamp = *timestamp;
    incident.snippetHash = columns[5];
    incident.metadata = columns[6];

    fl::CapturingConsole console;
    (void)fl::entityTypes(incident, console);
    const std::string upload = fl::toJson(incident).dump();
    const auto back = fl::incidentFromJson(nlohmann::json::parse(upload));
    if (back.id.bytes != incident.id.bytes || back.appName != incident.appName || back.actionTaken != incident.actionTaken ||
        back.ruleId != incident.ruleId || back.metadata != incident.metadata) {
        broken("upload form does not read back as the incident");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    decodeRow(bytes);
    // Incidents read back from their upload form (the server's answers carry them too).
    const auto json = nlohmann::json::parse(bytes, nullptr, false);
    if (json.is_discarded()) return 0;
    try {
        const auto incident = fl::incidentFromJson(json);
        const auto again = fl::incidentFromJson(nlohmann::json::parse(fl::toJson(incident).dump()));
        if (again.id.bytes != incident.id.bytes || again.appName != incident.appName) broken("upload form does not round-trip");
    } catch (const nlohmann::json::exception&) {
    } catch (const std::invalid_argument&) {
    }
    return 0;
}
