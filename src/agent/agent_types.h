#pragma once

#include "runtime/clock.h"

#include <optional>
#include <string>
#include <string_view>

namespace fl {

// The agent's observable state, in the order the user interface knows them.
enum class AgentState { stopped, accessibilityOff, downloadingModels, modelsUnavailable, starting, running, error };

std::string_view agentStateName(AgentState state);

// What the status HUD shows; an absent status hides it.
struct AgentStatus {
    std::string message;
    bool isLoading = false;
    friend bool operator==(const AgentStatus&, const AgentStatus&) = default;
};

// normal: plain stop; fatal: stop, then the final alert; interrupted: stop, then the restart policy.
enum class StopKind { normal, fatal, interrupted };

// An installed model that takes effect at the next engine launch.
struct PendingModelUpdate {
    std::string version;
    WallTime since;
    friend bool operator==(const PendingModelUpdate&, const PendingModelUpdate&) = default;
};

}  // namespace fl
