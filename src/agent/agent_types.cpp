/*
 * Turns each AgentState into a string_view spelled exactly like its enumerator.
 */
#include "agent/agent_types.h"

namespace fl {

std::string_view agentStateName(AgentState state) {
    switch (state) {
        case AgentState::stopped: return "stopped";
        case AgentState::accessibilityOff: return "accessibilityOff";
        case AgentState::downloadingModels: return "downloadingModels";
        case AgentState::modelsUnavailable: return "modelsUnavailable";
        case AgentState::starting: return "starting";
        case AgentState::running: return "running";
        case AgentState::error: return "error";
    }
    // Reached only for a value outside the seven enumerators, such as one cast from an integer.
    return "unknown";
}

}  // namespace fl
