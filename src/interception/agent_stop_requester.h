#pragma once

#include "agent/agent_types.h"

#include <optional>
#include <string>

namespace fl {

// How the interceptor asks the agent to stop protection. Called on the main executor only;
// `AgentService::stop` is the implementation (the composition root adapts it).
class AgentStopRequester {
public:
    virtual ~AgentStopRequester() = default;
    virtual void requestStop(StopKind kind, std::optional<std::string> reason) = 0;
};

}  // namespace fl
