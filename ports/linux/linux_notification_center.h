#pragma once

#include "glib_worker.h"
#include "ports/notification_center.h"
#include "runtime/executor.h"

#include <map>
#include <memory>
#include <mutex>
#include <set>

typedef struct _GDBusConnection GDBusConnection;

namespace fl::linux_port {

struct LinuxNotificationOptions {
    std::string applicationName = "Ferrowline";
    // Every call to the notification server answers within this time.
    Duration timeout = std::chrono::milliseconds(900);
};

// Local notifications through org.freedesktop.Notifications on the session bus. Categories
// become action lists ("default" is a click on the body); ActionInvoked comes back to the
// delegate on the main executor, and so does a dismissal by the user (NotificationClosed, reason
// 2). Without a notification server nothing is authorised.
class LinuxNotificationCenter : public NotificationCenter {
public:
    LinuxNotificationCenter(Executor& main, LinuxNotificationOptions options = {});
    ~LinuxNotificationCenter() override;

    Task<NotificationAuthorizationStatus> authorizationStatus() override;
    Task<NotificationAuthorizationResult> requestAuthorization(NotificationAuthorizationOptions options) override;
    // The server's "actions" capability.
    Task<bool> showsActions() override;
    void setCategories(std::vector<NotificationCategorySpec> categories) override;
    Task<std::optional<std::string>> add(NotificationRequest request) override;
    void removeDelivered(std::vector<std::string> identifiers) override;
    void removePending(std::vector<std::string> identifiers) override;
    void setDelegate(NotificationCenterDelegate* delegate) override;

    struct State;

private:
    Task<bool> serverAnswers();

    Executor& main_;
    LinuxNotificationOptions options_;
    std::shared_ptr<State> state_;
    GlibWorker worker_;
};

}  // namespace fl::linux_port
