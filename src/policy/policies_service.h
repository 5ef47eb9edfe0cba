#pragma once

#include "policy/configuration_backend.h"
#include "policy/policy_model.h"
#include "runtime/async.h"
#include "runtime/console.h"
#include "runtime/executor.h"
#include "runtime/task.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fl {

class PolicyManager;

// The policy side of the agent's configuration: the backend's policies ("policies"), asked for
// every SYNC_INTERVAL seconds with the version in force so that an administrator's edit reaches
// the desktop within one period, and the built-in policy while the backend gave none.
class PoliciesService {
public:
    static constexpr std::string_view ACTIVITY_IDENTIFIER = "com.mornvale.Ferrowline.PS.refresh";
    static constexpr std::uint64_t SYNC_INTERVAL = 30;

    // Built-in policy only: nothing is ever asked.
    PoliciesService() = default;
    PoliciesService(ConfigurationBackend& backend, PolicyManager& manager, Executor& main, Console& console);
    ~PoliciesService();
    PoliciesService(const PoliciesService&) = delete;
    PoliciesService& operator=(const PoliciesService&) = delete;

    // The built-in default policy "001": secrets typed into terminals and editors, Slack, the
    // other chat apps and browsers, and every other monitored app (group "Unknown", which apps
    // in a group no rule names fall back to).
    static PolicyEntity createDefaultPolicy();
    // The backend's policies when it gave any, the built-in one otherwise.
    std::vector<PolicyEntity> policiesInForce() const;

    bool hasActiveConfiguration() const { return hasActiveConfiguration_; }
    void setHasActiveConfiguration(bool active) { hasActiveConfiguration_ = active; }
    // Asks the backend at once and then every SYNC_INTERVAL seconds, unless a loop runs already.
    void startScheduler();
    // Cancels the loop; the policies in force stay.
    void invalidateScheduler();
    bool isSchedulerValid() const { return schedulerValid_; }
    // One question naming the version in force; a changed answer is decoded and applied. An
    // empty list means the backend sets none: the built-in policy applies again. A failure
    // keeps what is in force.
    Task<void> sync();

private:
    void apply(std::vector<PolicyEntity> policies);

    ConfigurationBackend* backend_ = nullptr;
    PolicyManager* manager_ = nullptr;
    Executor* main_ = nullptr;
    Console* console_ = nullptr;
    bool hasActiveConfiguration_ = true;
    bool schedulerValid_ = true;
    // The backend's policies in force (empty: the built-in one), their version (ETag) and the
    // SHA-256 of their bytes: the same bytes are not decoded again.
    std::vector<PolicyEntity> fromBackend_;
    PolledDocument polled_;
    TaskHandle<void> firstSync_;
    TaskHandle<void> syncTask_;
};

}  // namespace fl
