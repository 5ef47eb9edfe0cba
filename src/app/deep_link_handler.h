#pragma once

#include "agent/app_events.h"
#include "app/sign_in_states.h"
#include "ports/alerts.h"
#include "runtime/console.h"
#include "runtime/executor.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace fl {

// Turns the browser's sign-in link ("ferrowline:...?token=...&refreshToken=...") into the
// in-process "ferrowTokenReceived" event. A link is used at once only when it brings back a `state`
// this agent put into a sign-in page it opened (single use, ten minutes); any other link could
// have been planted by a web page, so it waits for the user to confirm it, and a declined one is
// dropped.
class DeepLinkHandler {
public:
    static constexpr std::string_view SCHEME = "ferrowline";
    static constexpr std::string_view CONFIRM_TITLE = "Confirm Sign-In";
    static constexpr std::string_view CONFIRM_MESSAGE =
        "A sign-in link was opened, but Ferrowline did not start a sign-in in the last 10 minutes. Continue only if "
        "you just signed in to Ferrowline in your browser.";
    static constexpr std::string_view CONFIRM_BUTTON = "Sign In";
    static constexpr std::string_view DECLINE_BUTTON = "Cancel";

    DeepLinkHandler(Console& console, Alerts& alerts, AppEvents& events, SignInStates& states);

    // The URLs the desktop asked this application to open; only the first one is examined.
    void openURLs(const std::vector<std::string>& urls);

private:
    void deliver(const nlohmann::json& userInfo);

    Console& console_;
    Alerts& alerts_;
    AppEvents& events_;
    SignInStates& states_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace fl
