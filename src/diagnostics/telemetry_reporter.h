#pragma once

#include <string>

namespace fl {

// Where operational failures go. Calls return at once; the work happens on the reporter's own
// executor, so callers never wait for a report.
class TelemetryReporter {
public:
    virtual ~TelemetryReporter() = default;
    // Sends `message` under `phase`, at most once per phase per throttle window.
    virtual void report(std::string message, std::string phase) = 0;
    // Forgets the phase's last report: the operation succeeded again.
    virtual void clearPhase(std::string phase) = 0;
    // Forgets every phase that begins with `prefix`.
    virtual void clearPhasePrefix(std::string prefix) = 0;
};

}  // namespace fl
