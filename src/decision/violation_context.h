#pragma once

#include "detection/entity.h"
#include "interception/agent_event.h"
#include "policy/policy_model.h"
#include "ports/accessibility.h"
#include "ports/geometry.h"
#include "runtime/clock.h"

#include <optional>
#include <string>
#include <vector>

namespace fl {

// Everything the prompt and the remedies need about one held-back submission.
struct ViolationContext {
    AgentEvent event;
    std::string text;                           // the scanned text
    std::vector<Entity> entities;               // after allow-list filtering, in scanner order
    std::optional<AxElement> focusedElement;    // the field whose text was scanned
    std::optional<AxElement> clickedElement;    // clicks only: the submit control
    std::optional<Point> clickLocation;         // clicks only
    std::optional<PolicyViolation> violatedPolicy;  // the most severe one; absent when none matched
    // Whether the terminal rewrite ("Secure & Replace" in a terminal) can be offered for `text`:
    // false when the shell would not read the rewritten line the same way. Other remedies stay.
    bool terminalRewritable = false;
    // Set when the prompt comes back because the chosen remedy could not be confirmed in the
    // field: what the user is told. The submission is still held.
    std::optional<std::string> remedyFailure;
    // For the log: how the submission came ("Return", "click", "shell"...) and when.
    std::string via;
    TimePoint heldAt{};
};

}  // namespace fl
