#pragma once

#include "decision/user_action.h"
#include "decision/violation_context.h"

#include <functional>

namespace fl {

// Closes the prompt; valid only during the selection call that handed it over.
using PromptDismiss = std::function<void()>;
// Called on the main thread with the user's choice. Not calling `dismiss` keeps the prompt open.
using PromptSelection = std::function<void(const UserAction&, const PromptDismiss& dismiss)>;

// Opens the violation prompt for a held-back submission. Returns at once; the answer comes later
// through `onSelection`.
class PromptPresenter {
public:
    virtual ~PromptPresenter() = default;
    virtual void showPrompt(ViolationContext context, PromptSelection onSelection) = 0;
    // Brings the violation prompt on show to the front (the user tried to send its submission
    // again). False when no violation prompt is on show any more: it was closed or replaced.
    virtual bool raisePrompt() { return false; }
    // Closes the violation prompt on show, if any, without an answer to its caller.
    virtual void closePrompt() {}
};

}  // namespace fl
