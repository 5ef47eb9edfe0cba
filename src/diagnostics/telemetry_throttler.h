#pragma once

#include "diagnostics/telemetry_reporter.h"
#include "runtime/console.h"
#include "runtime/executor.h"
#include "runtime/task.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace fl {

class SystemLog;

// Sends one compact telemetry record to the backend; throws on failure. Implemented by the API
// client, kept abstract here because the client itself reports through the throttler.
class TelemetryUploader {
public:
    virtual ~TelemetryUploader() = default;
    virtual Task<void> uploadTelemetry(std::string compactJson) = 0;
};

// The device facts a record carries.
class TelemetryDeviceFacts {
public:
    virtual ~TelemetryDeviceFacts() = default;
    virtual std::string osVersion() = 0;
    // May block for a short while (bounded by the implementation).
    virtual std::string networkType() = 0;
};

// Sends failure records at most once per phase per 24 hours. The throttle table lives on the
// throttler's own serial executor, so check-and-set is atomic per phase; the record is printed and
// uploaded from the main executor. Nothing is retried, and a failed send still counts.
class TelemetryThrottler : public TelemetryReporter {
public:
    static constexpr double THROTTLE_WINDOW = 86400.0;
    static constexpr std::string_view LOG_SUBSYSTEM = "com.mornvale.Ferrowline.telemetry";
    static constexpr std::string_view LOG_CATEGORY = "throttler";

    TelemetryThrottler(Executor& queue, Executor& main, TelemetryUploader& uploader, TelemetryDeviceFacts& device,
                       SystemLog& systemLog, Console& console);
    ~TelemetryThrottler() override;
    TelemetryThrottler(const TelemetryThrottler&) = delete;
    TelemetryThrottler& operator=(const TelemetryThrottler&) = delete;

    void report(std::string message, std::string phase) override;
    void clearPhase(std::string phase) override;
    void clearPhasePrefix(std::string prefix) override;

    // The phases now in the table. Only on the throttler's executor, or while it is idle.
    std::vector<std::string> reportedPhases() const;

private:
    struct State;
    static Task<void> send(std::shared_ptr<State> state, std::string message, std::string phase,
                           std::string networkType);

    std::shared_ptr<State> state_;
};

}  // namespace fl
