#pragma once

#include "ports/accessibility.h"
#include "ports/geometry.h"
#include "ports/input_event.h"
#include "ports/process_id.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace fl {

// The kind of submit action the tap held back.
enum class AgentEventType { click, enterKey };

// "click" / "enterKey".
std::string_view rawValue(AgentEventType type);
// Nothing for any other text.
std::optional<AgentEventType> agentEventTypeFromRaw(std::string_view raw);

// One intercepted submit action, handed from the tap thread to the pipeline.
struct AgentEvent {
    AgentEventType type = AgentEventType::enterKey;
    // The user's own event as the tap saw it; the pipeline reads its type to re-create it.
    InputEvent cgEvent;
    Pid pid = 0;
    // Lower-cased localized name of the receiving application; "" when it has none.
    std::string appName;
    // Global top-left coordinates; (0, 0) for key events.
    Point location;
    // The event's user data for intercepted input (0 for genuine input); the pipeline's own
    // click retries carry their retry number.
    std::int64_t retryCount = 0;
    // Click only: the submit control found at the click position.
    std::optional<AxElement> element;
    // Click only: the AXRole of the element hit at the position (may differ from `element`).
    std::optional<std::string> elementRole;
    // Key only: the event's modifier flags.
    std::optional<ModifierFlags> flags;
};

}  // namespace fl
