/*
 * Passes desktop application events to the agent. A finished launch registers the login item and
 * then installs the update signal handler. Opened URLs go to the deep-link handler, and
 * termination stops the agent normally.
 */
#include "app/app_delegate.h"

namespace fl {

AppDelegate::AppDelegate(LoginItem& loginItem, LocalLogger& localLog, Console& console, DeepLinkHandler& deepLinks,
                         AgentService& agent, std::function<void()> installUpdateSignalHandler)
    : loginItem_(loginItem),
      localLog_(localLog),
      console_(console),
      deepLinks_(deepLinks),
      agent_(agent),
      installUpdateSignalHandler_(std::move(installUpdateSignalHandler)) {}

// Domain X, code 5 and description bad give: Error Domain=X Code=5 "bad".
std::string AppDelegate::describe(const PortError& error) {
    return "Error Domain=" + error.domain + " Code=" + std::to_string(error.code) + " \"" + error.description + "\"";
}

void AppDelegate::applicationDidFinishLaunching() {
    registerLoginItem();
    if (installUpdateSignalHandler_) installUpdateSignalHandler_();
}

void AppDelegate::registerLoginItem() {
    const auto error = loginItem_.registerApp();
    // An app that is already registered is not reported as a failure.
    if (!error || error->code == LoginItem::ALREADY_REGISTERED) return;
    const std::string text = describe(*error);
    console_.print("[SMAppService] Failed to register login item: " + text);
    localLog_.log("Failed to register login item: " + text, LogLevel::error, "SMAppService");
}

void AppDelegate::applicationOpenURLs(const std::vector<std::string>& urls) { deepLinks_.openURLs(urls); }

void AppDelegate::applicationWillTerminate() { agent_.stop(StopKind::normal); }

}  // namespace fl
