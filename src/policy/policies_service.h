#pragma once

#include "policy/policy_model.h"

#include <string_view>

namespace fl {

// The policy side of the agent's configuration: one built-in policy, always available.
class PoliciesService {
public:
    static constexpr std::string_view ACTIVITY_IDENTIFIER = "com.mornvale.Ferrowline.PS.refresh";

    // The built-in default policy "001": secrets typed into terminals and editors, Slack, the
    // other chat apps and browsers, and every other monitored app (group "Unknown", which apps
    // in a group no rule names fall back to).
    static PolicyEntity createDefaultPolicy();

    bool hasActiveConfiguration() const { return hasActiveConfiguration_; }
    void setHasActiveConfiguration(bool active) { hasActiveConfiguration_ = active; }
    // Nothing is ever scheduled on the policy side; the flag only records that the agent let go.
    void invalidateScheduler() { schedulerValid_ = false; }
    bool isSchedulerValid() const { return schedulerValid_; }

private:
    bool hasActiveConfiguration_ = true;
    bool schedulerValid_ = true;
};

}  // namespace fl
