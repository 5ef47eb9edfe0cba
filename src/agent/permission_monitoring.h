#pragma once

#include "ports/notification_center.h"
#include "ports/subscription.h"
#include "runtime/task.h"

namespace fl {

// The permission monitor as the agent sees it.
class PermissionMonitoring {
public:
    virtual ~PermissionMonitoring() = default;
    virtual Observable<bool>& axGranted() = 0;
    virtual Observable<NotificationAuthorizationStatus>& notificationStatus() = 0;
    // The first-run request for notification permission.
    virtual Task<void> requestNotificationPermission() = 0;
};

}  // namespace fl
