#include "interception/agent_event.h"

namespace fl {

std::string_view rawValue(AgentEventType type) {
    switch (type) {
        case AgentEventType::click:
            return "click";
        case AgentEventType::enterKey:
            return "enterKey";
    }
    return "enterKey";
}

std::optional<AgentEventType> agentEventTypeFromRaw(std::string_view raw) {
    if (raw == "click") return AgentEventType::click;
    if (raw == "enterKey") return AgentEventType::enterKey;
    return std::nullopt;
}

}  // namespace fl
