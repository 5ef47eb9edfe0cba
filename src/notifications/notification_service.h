#pragma once

#include "agent/app_events.h"
#include "agent/notification_scheduling.h"
#include "notifications/app_issue.h"
#include "notifications/extension_installing.h"
#include "notifications/issue_manager.h"
#include "notifications/settings_opener.h"
#include "ports/notification_center.h"
#include "ports/workspace.h"
#include "runtime/console.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace fl {

inline constexpr const char* OPEN_PRIVACY_SETTINGS_ACTION = "OPEN_PRIVACY_SETTINGS_ACTION";
inline constexpr const char* IGNORE_ACTION = "IGNORE_ACTION";
inline constexpr const char* APPLY_MODEL_UPDATE_ACTION = "APPLY_MODEL_UPDATE_ACTION";
inline constexpr const char* REMIND_MODEL_UPDATE_LATER_ACTION = "REMIND_MODEL_UPDATE_LATER_ACTION";
// Spelled so: the identifier is part of the notification contract.
inline constexpr const char* INSTALL_BROWSER_EXTENSION_ACTION = "INSTALL_BROWSER_EXTESNION";

struct NotificationServiceDeps {
    NotificationCenter& center;
    AppEvents& events;
    Workspace& workspace;
    SettingsOpener& settings;
    IssueManager& issues;
    Console& console;
};

// The agent's channel to the user outside its windows: installs the four categories with their
// buttons, asks for permission on the first post, posts every notification 0.5 s later, and turns
// the user's answer into the agent's action. Main executor only; the centre calls back there.
class NotificationService : public NotificationScheduling, public NotificationCenterDelegate {
public:
    static constexpr Duration POSTING_DELAY = std::chrono::milliseconds(500);

    explicit NotificationService(NotificationServiceDeps deps);
    ~NotificationService() override;
    NotificationService(const NotificationService&) = delete;
    NotificationService& operator=(const NotificationService&) = delete;

    // The four categories with their buttons, in button order.
    static std::vector<NotificationCategorySpec> categories();

    // The installer is created after this service (it posts through it).
    void setExtensionInstaller(ExtensionInstalling* installer) { installer_ = installer; }
    // Called besides activating this application when the user clicks a notification's body
    // (the shell brings its main window up: a tray application has no window in front otherwise).
    void setOnActivate(std::function<void()> fn) { onActivate_ = std::move(fn); }

    Task<void> scheduleNotification(std::string title, std::string body, NotificationSound sound,
                                    NotificationCategory category, bool timeSensitive,
                                    std::string identifier) override;
    // Whether notifications may be posted; asks the user when they were never asked.
    Task<bool> requestAuthorizationIfNeeded();

    NotificationPresentation willPresent(const NotificationRequest& request) override;
    void didReceive(const NotificationResponse& response, std::function<void()> completion) override;
    // What the user's answer does (an action identifier, or the body click).
    void handleResponse(const std::string& actionIdentifier);
    void openAccessibilitySettings() { d_.settings.openAccessibilitySettings(); }

    // The id of the issue that carries a category's choice when the notification server cannot
    // show buttons; nothing for categories whose choice needs no such issue.
    static std::optional<std::string> choiceIssueId(NotificationCategory category);
    // The main window's button on such an issue: runs the choice and withdraws the issue. False
    // for an issue that is not one of these.
    bool handleIssueAction(const AppIssue& issue);

private:
    void raiseChoiceIssue(NotificationCategory category, const std::string& title, const std::string& body);

    NotificationServiceDeps d_;
    ExtensionInstalling* installer_ = nullptr;
    std::function<void()> onActivate_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace fl
