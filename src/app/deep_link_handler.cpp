#include "app/deep_link_handler.h"

#include "app/url_components.h"

namespace fl {

DeepLinkHandler::DeepLinkHandler(Console& console, Alerts& alerts, AppEvents& events, SignInStates& states)
    : console_(console), alerts_(alerts), events_(events), states_(states) {}

void DeepLinkHandler::openURLs(const std::vector<std::string>& urls) {
    if (urls.empty()) return;
    const std::string& url = urls.front();
    const auto parts = UrlComponents::parse(url);
    if (!parts || parts->scheme != SCHEME) return;
    const QueryItem* token = parts->firstItem("token");
    // An empty token could never sign anyone in; it counts as missing.
    if (!token || !token->value || token->value->empty()) return;
    const QueryItem* refresh = parts->firstItem("refreshToken");
    const bool hasRefresh = refresh && refresh->value;

    console_.print(std::string("\U0001F517 [DeepLink] Token Received. Refresh Token Present: ") +
                   (hasRefresh ? "true" : "false"));
    nlohmann::json userInfo = {{"token", *token->value}};
    if (hasRefresh) userInfo["refreshToken"] = *refresh->value;

    const QueryItem* state = parts->firstItem("state");
    if (state && state->value && states_.consume(*state->value)) {
        deliver(userInfo);
        return;
    }

    console_.print("[DeepLink] Sign-in link not requested by this app; asking the user to confirm.");
    AlertRequest request;
    request.style = AlertStyle::warning;
    request.title = std::string(CONFIRM_TITLE);
    request.message = std::string(CONFIRM_MESSAGE);
    request.buttons = {std::string(CONFIRM_BUTTON), std::string(DECLINE_BUTTON)};
    request.presentation = AlertPresentation::modal;
    std::weak_ptr<bool> alive = alive_;
    alerts_.show(request, [this, alive, userInfo](AlertAnswer answer) {
        if (!alive.lock()) return;
        if (answer.button == 0) {
            deliver(userInfo);
        } else {
            console_.print("[DeepLink] Sign-in link declined.");
        }
    });
}

void DeepLinkHandler::deliver(const nlohmann::json& userInfo) { events_.post(TOKEN_RECEIVED_EVENT, userInfo); }

}  // namespace fl
