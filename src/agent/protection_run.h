#pragma once

#include "agent/agent_types.h"
#include "runtime/task.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace fl {

using StatusCallback = std::function<void(std::optional<AgentStatus>)>;

// One protection run's interception: a new unbounded agent-event stream, the event tap that feeds
// it (built with the shared target registry) and, once linked, the pipeline that consumes it.
class ProtectionRun {
public:
    virtual ~ProtectionRun() = default;
    // Starts the event tap; false when it cannot be installed.
    virtual bool startInputMonitor() = 0;
    virtual void stopInputMonitor() = 0;
    // Builds the pipeline on the stream's consumer end; it reports HUD changes through `onStatus`.
    virtual void createBrain(StatusCallback onStatus) = 0;
    // The pipeline's consumer loop; ends when cancelled or when the stream finishes.
    virtual Task<void> consumerLoop() = 0;
    // Drops the pipeline's pending HUD update, if one is scheduled.
    virtual void cancelPendingHudTask() = 0;
    // How many submissions this run has handed to the detection engine so far.
    virtual std::uint64_t engineScans() const = 0;
    // A user's submission is held back (being decided, or waiting on its prompt): restarting
    // protection now would lose it.
    virtual bool holdsSubmission() const { return false; }
    // The monitored applications changed: the tap takes the new list at once.
    virtual void monitoredAppsChanged() {}
};

class ProtectionRunFactory {
public:
    virtual ~ProtectionRunFactory() = default;
    virtual std::unique_ptr<ProtectionRun> makeRun() = 0;
};

}  // namespace fl
