/*
 * Records calls to report, clearPhase and clearPhasePrefix in three lists, each in call order,
 * under one mutex so reporting threads and the reading test can use it at once. Getters return
 * copies, so a test can inspect them while recording goes on; clear empties all three lists
 * together.
 */
#pragma once

// A TelemetryReporter for unit tests of the components that report: it keeps every call, in order.

#include "diagnostics/telemetry_reporter.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace fl {

class RecordingTelemetryReporter : public TelemetryReporter {
public:
    struct Report {
        std::string message;
        std::string phase;
        friend bool operator==(const Report&, const Report&) = default;
    };

    void report(std::string message, std::string phase) override {
        std::lock_guard lock(mutex_);
        reports_.push_back({std::move(message), std::move(phase)});
    }
    void clearPhase(std::string phase) override {
        std::lock_guard lock(mutex_);
        cleared_.push_back(std::move(phase));
    }
    void clearPhasePrefix(std::string prefix) override {
        std::lock_guard lock(mutex_);
        clearedPrefixes_.push_back(std::move(prefix));
    }

    std::vector<Report> reports() const {
        std::lock_guard lock(mutex_);
        return reports_;
    }
    std::vector<std::string> clearedPhases() const {
        std::lock_guard lock(mutex_);
        return cleared_;
    }
    std::vector<std::string> clearedPrefixes() const {
        std::lock_guard lock(mutex_);
        return clearedPrefixes_;
    }
    // Exact match only; a phase cleared through clearPhasePrefix does not count.
    bool wasCleared(const std::string& phase) const {
        std::lock_guard lock(mutex_);
        return std::find(cleared_.begin(), cleared_.end(), phase) != cleared_.end();
    }
    void clear() {
        std::lock_guard lock(mutex_);
        reports_.clear();
        cleared_.clear();
        clearedPrefixes_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<Report> reports_;
    std::vector<std::string> cleared_;
    std::vector<std::string> clearedPrefixes_;
};

}  // namespace fl
