/*
 * Checks the first URL the desktop hands over and, if it is a SCHEME link with a non-empty token
 * and a state that SignInStates accepts, posts TOKEN_RECEIVED_EVENT with the token and any refresh
 * token. A link that fails only the state check goes through ignored(), which logs, schedules one
 * notification under a fixed id and calls onIgnored_. Links that fail an earlier check return
 * silently.
 */
#include "app/deep_link_handler.h"

#include "app/url_components.h"
#include "runtime/async.h"

namespace fl {

DeepLinkHandler::DeepLinkHandler(Console& console, NotificationScheduling& notifications, Executor& main,
                                 AppEvents& events, SignInStates& states)
    : console_(console), notifications_(notifications), main_(main), events_(events), states_(states) {}

void DeepLinkHandler::openURLs(const std::vector<std::string>& urls) {
    if (urls.empty()) return;
    const std::string& url = urls.front();
    const auto parts = UrlComponents::parse(url);
    // A URL that does not parse, or has another scheme, is dropped silently without the
    // ignored-link notification.
    if (!parts || parts->scheme != SCHEME) return;
    const QueryItem* token = parts->firstItem("token");
    // An empty token could never sign anyone in; it counts as missing.
    if (!token || !token->value || token->value->empty()) return;
    const QueryItem* refresh = parts->firstItem("refreshToken");
    // A refreshToken with no value counts as absent; one with an empty value is still forwarded.
    const bool hasRefresh = refresh && refresh->value;

    const QueryItem* state = parts->firstItem("state");
    // The state is consumed only after the token checks, so a link without a token never uses one
    // up.
    if (!state || !state->value || !states_.consume(*state->value)) {
        ignored();
        return;
    }

    console_.print(std::string("\U0001F517 [DeepLink] Token Received. Refresh Token Present: ") +
                   (hasRefresh ? "true" : "false"));
    nlohmann::json userInfo = {{"token", *token->value}};
    if (hasRefresh) userInfo["refreshToken"] = *refresh->value;
    if (onUsed_) onUsed_();
    events_.post(TOKEN_RECEIVED_EVENT, userInfo);
}

AppIssue DeepLinkHandler::ignoredLinkIssue() {
    return AppIssue{std::string(IGNORED_ISSUE_ID), std::string(IGNORED_TITLE), std::string(IGNORED_MESSAGE),
                    AppIssueSeverity::warning, std::string(SIGN_IN_ACTION)};
}

void DeepLinkHandler::ignored() {
    console_.print("[DeepLink] Ignored a sign-in link this app did not ask for.");
    // One notification, replaced by the next: a page that opens link after link cannot pile them up.
    (void)spawn(main_, notifications_.scheduleNotification(std::string(IGNORED_TITLE), std::string(IGNORED_MESSAGE),
                                                     NotificationSound::defaultSound,
                                                     NotificationCategory::defaultCategory, false,
                                                     std::string(IGNORED_NOTIFICATION_ID)));
    if (onIgnored_) onIgnored_();
}

}  // namespace fl
