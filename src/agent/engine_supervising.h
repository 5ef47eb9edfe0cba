#pragma once

#include "runtime/clock.h"
#include "runtime/task.h"

#include <cstdint>
#include <functional>

namespace fl {

// Launch, health wait and termination of the detection engine process.
class EngineSupervising {
public:
    virtual ~EngineSupervising() = default;
    // True when the engine runs and its handshake was read.
    virtual Task<bool> launchEngine() = 0;
    // True once the engine answered its health check, false when it never did.
    virtual Task<bool> waitForEngine() = 0;
    // Ends the engine of the current run, if any.
    virtual void terminateEngine() = 0;
    // Called on the main executor with the exit status when the engine of the current run exits
    // without having been asked to (a crash, a kill); never after `terminateEngine`.
    virtual void setOnUnexpectedExit(std::function<void(int status)> handler) = 0;
    // Reports how many submissions went out without an engine scan while the engine was down.
    virtual void reportUnscannedSubmissions(std::uint64_t count, Duration outage) = 0;
};

}  // namespace fl
