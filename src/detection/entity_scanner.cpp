/*
 * Sends text to the local engine's detect endpoint and turns every failure into an empty result.
 * `scan` skips blank text and a missing URL, times the request, and delegates to `scanCore`.
 * `scanCore` posts the JSON and maps transport, HTTP and JSON failures to SafeError. `scan` then
 * reports the failure through telemetry and the console, and posts the unanswered handler after a
 * time-out. `checkHealth` issues a GET with its own shorter time-out.
 */
#include "detection/entity_scanner.h"

#include "detection/engine_contract.h"
#include "detection/text_measure.h"
#include "diagnostics/safe_error.h"

#include <cstdio>

namespace fl {

void to_json(nlohmann::json& j, const DetectRequest& r) { j = nlohmann::json{{"text", r.text}}; }

// Both members are required with the right types, even when the status is not "found". Entities
// decode through Entity's strict `from_json`, so one bad entity rejects the whole answer.
void from_json(const nlohmann::json& j, DetectResponse& r) {
    const auto& status = j.at("status");
    if (!status.is_string()) throw nlohmann::json::type_error::create(302, "status is not a string", &j);
    const auto& entities = j.at("entities");
    if (!entities.is_array()) throw nlohmann::json::type_error::create(302, "entities is not an array", &j);
    r.status = status.get<std::string>();
    r.entities = entities.get<std::vector<Entity>>();
}

namespace {

// Uses three decimals, so 2.0041 seconds prints as "2.004".
std::string formatSeconds3(double seconds) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.3f", seconds);
    return buffer;
}

}  // namespace

Task<std::vector<Entity>> EntityScanner::scan(std::string text) {
    // Blank text or no URL returns at once, with no request and no report.
    if (isBlankText(text)) co_return std::vector<Entity>{};
    auto url = client_.url(engine_contract::DETECT_PATH);
    if (!url) co_return std::vector<Entity>{};

    const TimePoint started = main_.now();
    std::string description;
    bool unanswered = false;
    try {
        Task<std::vector<Entity>> core = scanCore(std::move(text), std::move(*url));
        std::vector<Entity> entities = co_await std::move(core);
        telemetry_.clearPhase(std::string(SCAN_PHASE));
        co_return entities;
    } catch (const SafeError& e) {
        description = e.description();
        unanswered = e.kind() == SafeError::Kind::timeout;
    } catch (const CancelledError&) {
        // The caller gave up (its own deadline); that is no engine failure to report.
        co_return std::vector<Entity>{};
    }
    // Reads, for example, "Failed after 2.004s. Error: " followed by the SafeError description.
    const std::string message =
        "Failed after " + formatSeconds3(toSeconds(main_.now() - started)) + "s. Error: " + description;
    TelemetryReporter* telemetry = &telemetry_;
    main_.post([telemetry, message] { telemetry->report(message, std::string(SCAN_PHASE)); });
    console_.print("\u26A0\uFE0F [Scanner] Scan failed: " + description);
    // Only a time-out triggers the handler, and only when one was set.
    if (unanswered && onUnanswered_) main_.post(onUnanswered_);
    co_return std::vector<Entity>{};
}

Task<std::vector<Entity>> EntityScanner::scanCore(std::string text, std::string url) {
    try {
        const std::string body =
            nlohmann::json(DetectRequest{text}).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        const TimePoint sent = main_.now();
        Task<HttpResponse> posting = client_.post(std::move(url), body, engine_contract::DETECT_TIMEOUT);
        HttpResponse response = co_await std::move(posting);
        const auto tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(main_.now() - sent).count();
        console_.print("\u26A1\uFE0F [Scanner] HTTP Req took " + std::to_string(tookMs) + "ms");
        // A non-200 answer becomes a network error and its body is not parsed.
        if (response.status != 200) throw SafeError::network(response.status);
        auto decoded = nlohmann::json::parse(response.body).get<DetectResponse>();
        // Any status other than "found", including "clean", yields no entities.
        if (decoded.status != engine_contract::FOUND_STATUS) co_return std::vector<Entity>{};
        co_return std::move(decoded.entities);
    } catch (const SafeError&) {
        throw;
    } catch (const CancelledError&) {
        throw;
    } catch (const TransportError& e) {
        if (e.kind() == TransportErrorKind::timeout) {
            // The time-out description carries only the grapheme count, never the text itself.
            throw SafeError::timeout("Input Length: " + std::to_string(graphemeCount(text)));
        }
        throw SafeError::unknown();
    } catch (const nlohmann::json::exception&) {
        throw SafeError::malformedData();
    } catch (...) {
        throw SafeError::unknown();
    }
}

Task<bool> EntityScanner::checkHealth() {
    auto url = client_.url(engine_contract::HEALTH_PATH);
    if (!url) co_return false;
    try {
        Task<HttpResponse> getting = client_.get(std::move(*url), engine_contract::HEALTH_TIMEOUT);
        const HttpResponse response = co_await std::move(getting);
        co_return response.status == 200;
    } catch (const TransportError& e) {
        console_.print(std::string("\u26A0\uFE0F [Scanner] Health check failed: ") + e.what());
    }
    co_return false;
}

}  // namespace fl
