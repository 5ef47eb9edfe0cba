/*
 * Throttles failure reports per phase and uploads the ones that pass. Every access to
 * `lastReportedTimes` is posted to `queue`, so checks, updates and clears run one at a time in
 * post order. A report that passes records its time, reads the network type on the queue, then
 * posts to `main`, which spawns `send` to build, print and upload the record. Each posted closure
 * holds the shared State, so queued work keeps it alive after the throttler is destroyed.
 */
#include "diagnostics/telemetry_throttler.h"

#include "diagnostics/measured_operation.h"
#include "diagnostics/telemetry_error.h"
#include "ports/system_log.h"
#include "runtime/async.h"

#include <nlohmann/json.hpp>

namespace fl {

struct TelemetryThrottler::State {
    Executor& queue;
    Executor& main;
    TelemetryUploader& uploader;
    TelemetryDeviceFacts& device;
    SystemLog& systemLog;
    Console& console;
    std::map<std::string, TimePoint> lastReportedTimes;  // only touched on `queue`

    void log(SystemLogLevel level, const std::string& message) {
        systemLog.write(std::string(LOG_SUBSYSTEM), std::string(LOG_CATEGORY), level, message);
    }
};

TelemetryThrottler::TelemetryThrottler(Executor& queue, Executor& main, TelemetryUploader& uploader,
                                       TelemetryDeviceFacts& device, SystemLog& systemLog, Console& console)
    : state_(std::make_shared<State>(State{queue, main, uploader, device, systemLog, console, {}})) {}

TelemetryThrottler::~TelemetryThrottler() = default;

void TelemetryThrottler::report(std::string message, std::string phase) {
    state_->queue.post([state = state_, message = std::move(message), phase = std::move(phase)]() mutable {
        const TimePoint now = state->queue.now();
        auto it = state->lastReportedTimes.find(phase);
        // Example: a phase last reported 3600 s ago is dropped (3600 < 86400); one reported 86400
        // s or more ago passes. Unseen or cleared phases always pass.
        if (it != state->lastReportedTimes.end() && toSeconds(now - it->second) < THROTTLE_WINDOW) {
            state->log(SystemLogLevel::debug, "Throttled error for phase " + phase + ", dropping");
            return;
        }
        // Counted before sending: a send that fails still silences the phase for the window.
        state->lastReportedTimes[phase] = now;
        // Looked up here, off the main thread: it may wait for the network path for a while.
        std::string networkType = state->device.networkType();
        state->main.post([state, message = std::move(message), phase = std::move(phase),
                          networkType = std::move(networkType)]() mutable {
            // Spawned detached on `main`; `send` catches std::exception from the upload and only
            // logs it.
            spawn(state->main, send(state, std::move(message), std::move(phase), std::move(networkType)));
        });
    });
}

void TelemetryThrottler::clearPhase(std::string phase) {
    // Posted like a report, so it takes effect after any report posted earlier.
    state_->queue.post([state = state_, phase = std::move(phase)] { state->lastReportedTimes.erase(phase); });
}

void TelemetryThrottler::clearPhasePrefix(std::string prefix) {
    state_->queue.post([state = state_, prefix = std::move(prefix)] {
        // Example: prefix "sync." erases "sync.push" and "sync.pull" but keeps "async".
        std::erase_if(state->lastReportedTimes, [&](const auto& entry) { return entry.first.starts_with(prefix); });
    });
}

std::vector<std::string> TelemetryThrottler::reportedPhases() const {
    std::vector<std::string> phases;
    // The map keeps its keys ordered, so the phases come back sorted.
    for (const auto& [phase, time] : state_->lastReportedTimes) phases.push_back(phase);
    return phases;
}

Task<void> TelemetryThrottler::send(std::shared_ptr<State> state, std::string message, std::string phase,
                                    std::string networkType) {
    // The timestamp and OS version are read on `main` when the record is sent, not when it was
    // reported.
    const TelemetryError record{state->main.wallNow(), phase, message, state->device.osVersion(),
                                std::move(networkType)};
    const auto json = toJson(record);
    // Replacement keeps a message with broken UTF-8 printable instead of throwing.
    state->console.print("\n🚀 [Telemetry Outgoing Payload]:\n" +
                         json.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
    std::string failure;
    try {
        // The compact dump (indent -1) is the upload; the indented dump above goes only to the
        // console.
        auto upload = state->uploader.uploadTelemetry(json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        co_await std::move(upload);
        state->log(SystemLogLevel::info, "[Remote Logger] Successfully uploaded telemetry for phase: " + phase);
        co_return;
    } catch (const std::exception& e) {
        // The failure is logged, never retried, and the phase stays throttled for the window.
        failure = e.what();
    }
    state->log(SystemLogLevel::error, "⚠️[Remote Logger] Failed to upload logs: " + failure);
}

}  // namespace fl
