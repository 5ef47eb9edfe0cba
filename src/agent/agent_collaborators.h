#pragma once

#include "ports/process_id.h"
#include "runtime/clock.h"

#include <functional>
#include <optional>
#include <string>

namespace fl {

// Heartbeats and incident upload while protection runs.
class StatusSyncing {
public:
    virtual ~StatusSyncing() = default;
    virtual void start() = 0;
    virtual void stop() = 0;
};

// A periodic backend pull (secret rules, allow-list).
class SyncLoop {
public:
    virtual ~SyncLoop() = default;
    virtual void startSync() = 0;
    // Cancels and clears the running sync task.
    virtual void cancelSync() = 0;
};

// The one browser-extension check after the engine came up.
class ExtensionChecking {
public:
    virtual ~ExtensionChecking() = default;
    virtual void checkAndNotify() = 0;
};

// Wakes a lazily built accessibility tree. Called off the main thread.
class AccessibilityWaking {
public:
    virtual ~AccessibilityWaking() = default;
    virtual void wakeUp(Pid pid) = 0;
};

// The backend client's report that a request was refused and the session could not be renewed.
class UnauthorizedNotifier {
public:
    virtual ~UnauthorizedNotifier() = default;
    virtual void setOnUnauthorized(std::function<void()> onUnauthorized) = 0;
};

// What the stop sequence hands over to after its deferred step.
class RestartPolicy {
public:
    virtual ~RestartPolicy() = default;
    virtual void scheduleAutoRestart() = 0;
    virtual void showInterruptedAlert() = 0;
    // Shows the final alert and ends the process.
    virtual void showFatalAlert(std::optional<std::string> reason) = 0;
    // The cool-down before the detection engine is relaunched after it stopped on its own, on
    // the same ladder as interrupted restarts; nothing when the breaker tripped (the user has
    // been asked, as for interruptions).
    virtual std::optional<Duration> nextEngineRestart() = 0;
};

}  // namespace fl
