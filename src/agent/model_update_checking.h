#pragma once

#include "agent/agent_types.h"
#include "ports/subscription.h"
#include "runtime/task.h"

#include <memory>
#include <optional>
#include <string_view>

namespace fl {

// The model checker's published status; raw values are what reaches files and peers.
enum class ModelUpdateStatus {
    upToDate,
    updateAvailable,
    downloading,
    failed,
    incompatible,
    aheadOfChannel,
    unknown,
    recovering
};

std::string_view modelUpdateStatusRawValue(ModelUpdateStatus status);

// The agent's side of the model checker: it decides when a new model is applied and tells the
// user about recoveries. Held weakly by the checker; every call on the main executor.
class ModelUpdateCheckerDelegate {
public:
    virtual ~ModelUpdateCheckerDelegate() = default;
    virtual std::optional<PendingModelUpdate> pendingModelUpdate() const = 0;
    virtual void setPendingModelUpdate(std::optional<PendingModelUpdate> update) = 0;
    virtual void evaluatePendingModelUpdate() = 0;
    virtual void modelRecoveryStarted() = 0;
    virtual void modelRecoveryFailed() = 0;
    virtual void modelIntegrityFailed() = 0;
};

// What the agent asks of the model update checker.
class ModelUpdateChecking {
public:
    virtual ~ModelUpdateChecking() = default;
    virtual void setDelegate(std::weak_ptr<ModelUpdateCheckerDelegate> delegate) = 0;
    // The start-up integrity steps, then the daily background check.
    virtual Task<void> startModelChecks() = 0;
    virtual void stopScheduledChecks() = 0;
    // Integrity of the installed model file once the engine runs.
    virtual Task<void> verifyModelFile() = 0;
    virtual Observable<ModelUpdateStatus>& updateStatus() = 0;
};

}  // namespace fl
