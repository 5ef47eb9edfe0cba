#pragma once

#include "runtime/task.h"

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
};

}  // namespace fl
