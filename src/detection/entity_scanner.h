#pragma once

#include "detection/dlp_scanner.h"
#include "detection/entity.h"
#include "detection/local_internal_client.h"
#include "diagnostics/telemetry_reporter.h"
#include "runtime/console.h"
#include "runtime/executor.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace fl {

// Body of POST "/detect".
struct DetectRequest {
    std::string text;
};

// Answer of "/detect"; both members required. Only `status` "found" means `entities` counts.
struct DetectResponse {
    std::string status;
    std::vector<Entity> entities;
};

void to_json(nlohmann::json& j, const DetectRequest& r);
// Strict: throws nlohmann::json::exception when a member is missing or of the wrong type.
void from_json(const nlohmann::json& j, DetectResponse& r);

// Turns a text into detected entities through the local engine and checks the engine's health.
// Holds no state of its own; a failed scan yields no entities (and is reported), never an error.
class EntityScanner : public DlpScannerProtocol {
public:
    static constexpr std::string_view SCAN_PHASE = "Scanner_Sidecar_Request";

    EntityScanner(LocalInternalClient& client, Executor& main, TelemetryReporter& telemetry, Console& console)
        : client_(client), main_(main), telemetry_(telemetry), console_(console) {}

    Task<std::vector<Entity>> scan(std::string text) override;
    // True exactly when "/health" answers 200 within its time-out.
    Task<bool> checkHealth();
    // Called on the main executor after a scan the engine did not answer in time.
    void setOnUnanswered(std::function<void()> handler) { onUnanswered_ = std::move(handler); }

private:
    Task<std::vector<Entity>> scanCore(std::string text, std::string url);

    LocalInternalClient& client_;
    Executor& main_;
    TelemetryReporter& telemetry_;
    Console& console_;
    std::function<void()> onUnanswered_;
};

}  // namespace fl
