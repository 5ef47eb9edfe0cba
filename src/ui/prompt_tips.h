#pragma once

#include "agent/notification_scheduling.h"
#include "decision/user_action.h"
#include "ports/settings.h"
#include "runtime/executor.h"

#include <functional>
#include <string>
#include <string_view>

namespace fl::ui {

inline constexpr std::string_view PROCEED_ANYWAY_TIP_BODY =
    "Only use 'Proceed Anyway' if you're certain this information is safe to share. This value will not be "
    "flagged again on this account. To undo it, open the Ferrowline window and remove it under \"Allowed values\".";

// The one-time hints after a prompt closes: how to share a secret without a prompt, and what
// "Proceed Anyway" means. Each is posted at most once per user, even when posting fails.
class PromptTips {
public:
    PromptTips(Settings& settings, NotificationScheduling& notifications, Executor& main,
               std::function<std::string()> newIdentifier);

    // Called after the prompt was dismissed with `action`.
    void afterDismiss(const UserAction& action);

private:
    Settings& settings_;
    NotificationScheduling& notifications_;
    Executor& main_;
    std::function<std::string()> newIdentifier_;
};

}  // namespace fl::ui
