#include "ui/prompt_tips.h"

#include "runtime/async.h"

namespace fl::ui {

PromptTips::PromptTips(Settings& settings, NotificationScheduling& notifications, Executor& main,
                       std::function<std::string()> newIdentifier)
    : settings_(settings), notifications_(notifications), main_(main), newIdentifier_(std::move(newIdentifier)) {}

void PromptTips::afterDismiss(const UserAction& action) {
    const char* key = nullptr;
    std::string title;
    std::string body;
    switch (action.kind) {
        case UserAction::Kind::sendSecureLink:
        case UserAction::Kind::sendSecureLinkAndRedact:
            key = "hasSeenSecretShareTip";
            title = "Ferrowline Pro-Tip";
            body = "Save time! Use Tray > Ferrowline > 'Send Secret..' to share securely ";
            break;
        case UserAction::Kind::ignore:
            key = "hasSeenProceedAnywayTip";
            title = "Action Logged";
            // Proceeding also allow-lists the value for this account: the user hears it here, once,
            // with the place to take it back.
            body = std::string(PROCEED_ANYWAY_TIP_BODY);
            break;
        default: return;
    }
    if (settings_.boolValue(key).value_or(false)) return;
    // Marked first: a tip whose posting fails is not tried again.
    settings_.setValue(key, true);
    (void)spawn(main_, notifications_.scheduleNotification(std::move(title), std::move(body),
                                                           NotificationSound::defaultSound,
                                                           NotificationCategory::defaultCategory, false,
                                                           newIdentifier_()));
}

}  // namespace fl::ui
