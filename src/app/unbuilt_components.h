#pragma once

// Stand-ins for the collaborators whose real classes do not exist yet (event interception and
// pipeline, engine supervisor, model checker, status sync, rule and allow-list loops, policy and
// target services, extension check, permission monitor, notification service, restart policy).
// Each says so on the console the first time it matters; none of them pretends to protect
// anything. The composition root replaces them one by one as the real classes land.

#include "agent/agent_collaborators.h"
#include "agent/configuration_services.h"
#include "agent/engine_supervising.h"
#include "agent/model_update_checking.h"
#include "agent/notification_scheduling.h"
#include "agent/permission_monitoring.h"
#include "agent/protection_run.h"
#include "agent/session_managing.h"
#include "backend/api_client.h"
#include "ports/accessibility.h"
#include "ports/notification_center.h"
#include "runtime/console.h"

namespace fl {

class UnbuiltRunFactory : public ProtectionRunFactory {
public:
    explicit UnbuiltRunFactory(Console& console) : console_(console) {}
    std::unique_ptr<ProtectionRun> makeRun() override;

private:
    Console& console_;
};

class UnbuiltEngineSupervisor : public EngineSupervising {
public:
    explicit UnbuiltEngineSupervisor(Console& console) : console_(console) {}
    Task<bool> launchEngine() override;
    Task<bool> waitForEngine() override;
    void terminateEngine() override {}

private:
    Console& console_;
};

class UnbuiltModelChecker : public ModelUpdateChecking {
public:
    explicit UnbuiltModelChecker(Executor& main) : status_(main, ModelUpdateStatus::unknown) {}
    void setDelegate(std::weak_ptr<ModelUpdateCheckerDelegate>) override {}
    Task<void> startModelChecks() override { co_return; }
    void stopScheduledChecks() override {}
    Task<void> verifyModelFile() override { co_return; }
    Observable<ModelUpdateStatus>& updateStatus() override { return status_; }

private:
    Observable<ModelUpdateStatus> status_;
};

class UnbuiltLoop : public StatusSyncing, public SyncLoop {
public:
    void start() override {}
    void stop() override {}
    void startSync() override {}
    void cancelSync() override {}
};

class UnbuiltConfiguration : public PoliciesServicing, public TargetServicing {
public:
    PolicyEntity createDefaultPolicy() override { return {}; }
    bool hasActiveConfiguration() const override { return false; }
    void setHasActiveConfiguration(bool) override {}
    void invalidateScheduler() override {}
    Task<void> loadVerifiedCache() override;
    Task<void> refresh() override;
};

class UnbuiltExtensionCheck : public ExtensionChecking {
public:
    void checkAndNotify() override {}
};

// Keeps the session tokens in memory; handing them to the engine waits for the engine client.
class InMemorySessionManager : public SessionManaging, public SessionTokenSource {
public:
    std::optional<std::string> sessionToken() const override { return sessionToken_; }
    std::optional<std::string> sessionToken() override { return sessionToken_; }
    void setSessionToken(std::optional<std::string> token) override { sessionToken_ = std::move(token); }
    std::optional<std::string> pendingEngineToken() const override { return pending_; }
    void setPendingEngineToken(std::optional<std::string> token) override { pending_ = std::move(token); }
    Task<void> pushSession() override;
    Task<void> clearEngineSession() override { co_return; }

private:
    std::optional<std::string> sessionToken_;
    std::optional<std::string> pending_;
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

class UnbuiltRestartPolicy : public RestartPolicy {
public:
    explicit UnbuiltRestartPolicy(Console& console) : console_(console) {}
    void scheduleAutoRestart() override;
    void showInterruptedAlert() override;
    void showFatalAlert(std::optional<std::string> reason) override;

private:
    Console& console_;
};

}  // namespace fl
