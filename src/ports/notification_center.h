#pragma once

#include "runtime/task.h"
#include "runtime/clock.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace fl {

enum class NotificationAuthorizationStatus { notDetermined, denied, authorized, provisional, ephemeral };

struct NotificationAuthorizationOptions {
    bool alert = true;
    bool sound = true;
    bool badge = true;
};

struct NotificationAuthorizationResult {
    bool granted = false;
    std::optional<std::string> error{};  // the request itself failed
};

struct NotificationAction {
    std::string identifier{};
    std::string title{};
    bool foreground = false;  // choosing it brings the application to the front
    friend bool operator==(const NotificationAction&, const NotificationAction&) = default;
};

struct NotificationCategorySpec {
    std::string identifier{};
    std::vector<NotificationAction> actions{};  // in button order
    friend bool operator==(const NotificationCategorySpec&, const NotificationCategorySpec&) = default;
};

enum class NotificationInterruptionLevel { passive, active, timeSensitive, critical };

struct NotificationRequest {
    std::string identifier{};
    std::string title{};
    std::string body{};
    bool defaultSound = true;
    std::string categoryIdentifier{};
    NotificationInterruptionLevel interruptionLevel = NotificationInterruptionLevel::active;
    Duration delay = Duration::zero();  // one-shot trigger after this delay
    friend bool operator==(const NotificationRequest&, const NotificationRequest&) = default;
};

struct NotificationResponse {
    // The notification body itself was clicked.
    static constexpr const char* DEFAULT_ACTION = "default";
    // The notification was dismissed without an action.
    static constexpr const char* DISMISS_ACTION = "dismiss";

    std::string notificationIdentifier{};
    std::string categoryIdentifier{};
    std::string actionIdentifier{};
    friend bool operator==(const NotificationResponse&, const NotificationResponse&) = default;
};

struct NotificationPresentation {
    bool banner = false;
    bool list = false;
    bool sound = false;
    bool badge = false;
    friend bool operator==(const NotificationPresentation&, const NotificationPresentation&) = default;
};

// Receives the centre's callbacks, always on the main executor.
class NotificationCenterDelegate {
public:
    virtual ~NotificationCenterDelegate() = default;
    // How to show a notification that arrives while this application is frontmost.
    virtual NotificationPresentation willPresent(const NotificationRequest& request) = 0;
    // The user answered a notification; call `completion` when done with it.
    virtual void didReceive(const NotificationResponse& response, std::function<void()> completion) = 0;
};

// Local user notifications with categories of action buttons. Tasks resume on the awaiting
// task's executor.
class NotificationCenter {
public:
    virtual ~NotificationCenter() = default;

    virtual Task<NotificationAuthorizationStatus> authorizationStatus() = 0;
    virtual Task<NotificationAuthorizationResult> requestAuthorization(NotificationAuthorizationOptions options) = 0;
    // Whether delivered notifications show the categories' buttons.
    virtual Task<bool> showsActions() = 0;
    // Replaces the whole category set.
    virtual void setCategories(std::vector<NotificationCategorySpec> categories) = 0;
    // Nothing on success, the error's description otherwise.
    virtual Task<std::optional<std::string>> add(NotificationRequest request) = 0;
    virtual void removeDelivered(std::vector<std::string> identifiers) = 0;
    virtual void removePending(std::vector<std::string> identifiers) = 0;
    // Not owned; nullptr detaches. The delegate must outlive its registration.
    virtual void setDelegate(NotificationCenterDelegate* delegate) = 0;
};

}  // namespace fl
