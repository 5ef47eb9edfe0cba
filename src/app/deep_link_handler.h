#pragma once

#include "agent/app_events.h"
#include "agent/notification_scheduling.h"
#include "app/sign_in_states.h"
#include "notifications/app_issue.h"
#include "runtime/console.h"
#include "runtime/executor.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace fl {

// Turns the browser's sign-in link ("ferrowline:...?token=...&refreshToken=...") into the
// in-process "ferrowTokenReceived" event. A link is used only when it brings back a `state` this
// agent put into a sign-in page it opened (single use, ten minutes). Any other link could have
// been planted by a web page to sign this machine in to someone else's account, so it is never
// used and never touches the current session: the user is told it was ignored and can start a
// sign-in of their own. Nothing is asked of the user, so no key press can accept such a link.
class DeepLinkHandler {
public:
    static constexpr std::string_view SCHEME = "ferrowline";
    static constexpr std::string_view IGNORED_TITLE = "Sign-in link ignored";
    static constexpr std::string_view IGNORED_MESSAGE =
        "Ferrowline ignored a sign-in link that it did not ask for. Your session is unchanged. To sign in, use "
        "Login in the tray menu or on the main window.";
    static constexpr std::string_view IGNORED_NOTIFICATION_ID = "ferrowline.ignored_sign_in_link";
    // The main window's card for it, whose button starts a sign-in of the user's own.
    static constexpr std::string_view IGNORED_ISSUE_ID = "ferrowline.ignored_sign_in_link";
    static constexpr std::string_view SIGN_IN_ACTION = "Sign In";
    static AppIssue ignoredLinkIssue();

    DeepLinkHandler(Console& console, NotificationScheduling& notifications, Executor& main, AppEvents& events,
                    SignInStates& states);

    // The URLs the desktop asked this application to open; only the first one is examined.
    void openURLs(const std::vector<std::string>& urls);

    // Told when a link was ignored (the main window shows it), and when one was used.
    void setOnIgnored(std::function<void()> fn) { onIgnored_ = std::move(fn); }
    void setOnUsed(std::function<void()> fn) { onUsed_ = std::move(fn); }

private:
    void ignored();

    Console& console_;
    NotificationScheduling& notifications_;
    Executor& main_;
    AppEvents& events_;
    SignInStates& states_;
    std::function<void()> onIgnored_;
    std::function<void()> onUsed_;
};

}  // namespace fl
