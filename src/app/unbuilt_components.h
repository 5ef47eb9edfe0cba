#pragma once

// Stand-ins for the collaborators whose real classes do not exist yet (extension check,
// permission monitor, notification service, the prompt and secure-link windows). Each says so on the
// console the first time it matters; none of them pretends to protect anything. The composition
// root replaces them one by one as the real classes land.

#include "agent/agent_collaborators.h"
#include "agent/notification_scheduling.h"
#include "agent/permission_monitoring.h"
#include "decision/prompt_presenter.h"
#include "interception/secret_share_presenter.h"
#include "ports/accessibility.h"
#include "ports/notification_center.h"
#include "runtime/console.h"

namespace fl {

class UnbuiltExtensionCheck : public ExtensionChecking {
public:
    void checkAndNotify() override {}
};

// Reads accessibility trust once; polling comes with the permission monitor.
class SnapshotPermissionMonitor : public PermissionMonitoring {
public:
    SnapshotPermissionMonitor(Executor& main, Accessibility& ax, NotificationCenter& center);
    Observable<bool>& axGranted() override { return axGranted_; }
    Observable<NotificationAuthorizationStatus>& notificationStatus() override { return notificationStatus_; }
    Task<void> requestNotificationPermission() override;

private:
    NotificationCenter& center_;
    Observable<bool> axGranted_;
    Observable<NotificationAuthorizationStatus> notificationStatus_;
};

// Posts straight to the notification centre, asking for permission when it was never asked.
class DirectNotificationScheduler : public NotificationScheduling {
public:
    DirectNotificationScheduler(NotificationCenter& center, Console& console) : center_(center), console_(console) {}
    Task<void> scheduleNotification(std::string title, std::string body, NotificationSound sound,
                                    NotificationCategory category, bool timeSensitive, std::string identifier) override;

private:
    NotificationCenter& center_;
    Console& console_;
};

// No prompt window exists yet: a submission with a finding stays held back (nothing is sent),
// and the console says why.
class UnbuiltPromptPresenter : public PromptPresenter {
public:
    explicit UnbuiltPromptPresenter(Console& console) : console_(console) {}
    void showPrompt(ViolationContext context, PromptSelection onSelection) override;

private:
    Console& console_;
};

class UnbuiltSecretSharePresenter : public SecretSharePresenter {
public:
    explicit UnbuiltSecretSharePresenter(Console& console) : console_(console) {}
    void showSecretShare(std::optional<std::string> secret, bool standalone) override;

private:
    Console& console_;
};

}  // namespace fl
