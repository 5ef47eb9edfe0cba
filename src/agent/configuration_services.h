#pragma once

#include "policy/policy_model.h"
#include "runtime/task.h"

#include <vector>

namespace fl {

// The policies in force (the backend's, or the built-in one) and their polling.
class PoliciesServicing {
public:
    virtual ~PoliciesServicing() = default;
    virtual PolicyEntity createDefaultPolicy() = 0;
    virtual std::vector<PolicyEntity> policiesInForce() { return {createDefaultPolicy()}; }
    // Asks the backend for changes now and every sync period, until invalidateScheduler.
    virtual void startScheduler() {}
    virtual bool hasActiveConfiguration() const = 0;
    virtual void setHasActiveConfiguration(bool active) = 0;
    virtual void invalidateScheduler() = 0;
};

// The monitored-application list: cached copy, backend refresh and hourly polling.
class TargetServicing {
public:
    virtual ~TargetServicing() = default;
    // Loads the integrity-checked cache; throws when it cannot.
    virtual Task<void> loadVerifiedCache() = 0;
    // Fetches the latest configuration from the backend; throws when it fails.
    virtual Task<void> refresh() = 0;
    virtual bool hasActiveConfiguration() const = 0;
    // True while no configuration is in force only because the backend did not answer; the
    // service keeps asking, and the agent runs on the built-in policy meanwhile.
    virtual bool isAwaitingBackend() const { return false; }
    virtual void invalidateScheduler() = 0;
};

}  // namespace fl
