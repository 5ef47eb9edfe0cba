#pragma once

#include "accessibility/target_manager.h"
#include "agent/agent_collaborators.h"
#include "agent/agent_types.h"
#include "agent/app_events.h"
#include "agent/configuration_services.h"
#include "agent/engine_supervising.h"
#include "agent/forced_update_alert.h"
#include "agent/model_update_checking.h"
#include "agent/notification_scheduling.h"
#include "agent/permission_monitoring.h"
#include "agent/protection_run.h"
#include "agent/session_managing.h"
#include "agent/token_store.h"
#include "policy/policy_manager.h"
#include "ports/accessibility.h"
#include "ports/alerts.h"
#include "ports/notification_center.h"
#include "ports/settings.h"
#include "ports/subscription.h"
#include "ports/workspace.h"
#include "runtime/async.h"
#include "runtime/console.h"
#include "runtime/executor.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace fl {

// Everything the agent works with. Not owned: the composition root keeps them alive for longer
// than the agent.
struct AgentServiceDeps {
    Executor& main;
    // Where the accessibility wake-up runs, off the main thread in the product.
    Executor& background;
    Console& console;
    Accessibility& accessibility;
    Workspace& workspace;
    Settings& settings;
    ManagedSettings& managedSettings;
    Alerts& alerts;
    NotificationCenter& notificationCenter;
    AppEvents& events;
    TargetManager& targetManager;
    PolicyManager& policyManager;
    ProtectionRunFactory& runs;
    EngineSupervising& engine;
    ModelUpdateChecking& modelChecker;
    StatusSyncing& statusSync;
    SyncLoop& rules;
    SyncLoop& allowList;
    PoliciesServicing& policies;
    TargetServicing& targets;
    ExtensionChecking& extension;
    SessionManaging& session;
    TokenStore& tokens;
    PermissionMonitoring& permissions;
    NotificationScheduling& notifications;
    AccessibilityWaking& axWaker;
    UnauthorizedNotifier& backend;
    RestartPolicy& restartPolicy;
    // The sign-in page: API base followed by "auth/login".
    std::string loginUrl;
};

// The spine of the agent: brings protection up and down in a fixed order, holds the state the
// user interface shows, signs the user in and out, follows permission and model changes, and
// decides when a downloaded model is applied. Main executor only. Deferred work holds the agent
// weakly, so create it through `create` and keep the shared pointer.
class AgentService : public ModelUpdateCheckerDelegate, public std::enable_shared_from_this<AgentService> {
public:
    static constexpr std::string_view ACCESS_TOKEN_KEY = "FerrowToken";
    static constexpr std::string_view REFRESH_TOKEN_KEY = "FerrowRefreshToken";
    static constexpr std::string_view HAS_PROMPTED_KEY = "hasPrompted";
    static constexpr std::string_view HAS_LAUNCHED_BEFORE_KEY = "hasLaunchedBefore";
    static constexpr std::string_view FORCE_DEADLINE_KEY = "ModelUpdateForceDeadlineHours";
    static constexpr double DEFAULT_FORCE_DEADLINE_HOURS = 24;
    static constexpr Duration LOGIN_ANNOUNCEMENT = std::chrono::seconds(3);
    static constexpr Duration APPLY_RESTART_DELAY = std::chrono::seconds(2);
    static constexpr Duration INTEGRITY_RESTART_DELAY = std::chrono::seconds(5);
    static constexpr Duration SNOOZE_DELAY = std::chrono::seconds(3600);
    // How often a model update waiting for a held-back submission looks again.
    static constexpr Duration HELD_SUBMISSION_RECHECK = std::chrono::milliseconds(500);
    static constexpr Duration FIRST_RUN_PROMPT_DELAY = std::chrono::seconds(5);
    static constexpr std::string_view PYTHON_FAILURE_REASON = "Detection Engine Failure";
    static constexpr std::string_view VERIFICATION_FAILURE_REASON =
        "We couldn't verify your security configuration. Please restart the app \u2014 if this continues, contact "
        "your IT administrator.";
    static constexpr std::string_view SESSION_EXPIRED_MESSAGE =
        "Your session expired. Please sign in again to continue monitoring";
    // While the detection engine is down and being restarted (HUD).
    static constexpr std::string_view ENGINE_DOWN_STATUS = "Protection degraded: restarting the detection engine";
    static constexpr std::string_view ENGINE_GAVE_UP_REASON = "Detection engine keeps stopping";

    // Builds the agent and runs its construction: delegate of the model checker, the three
    // in-process subscriptions, the session restore and the backend's unauthorized callback.
    static std::shared_ptr<AgentService> create(AgentServiceDeps deps);
    ~AgentService() override;
    AgentService(const AgentService&) = delete;
    AgentService& operator=(const AgentService&) = delete;

    // ---- observable state ------------------------------------------------------------------
    Observable<AgentState>& state() { return state_; }
    Observable<bool>& isProtectionActive() { return isProtectionActive_; }
    Observable<bool>& isAuthenticated() { return isAuthenticated_; }
    Observable<bool>& keychainPermissionGranted() { return keychainPermissionGranted_; }
    Observable<NotificationAuthorizationStatus>& notificationState() { return notificationState_; }
    // True while protection runs without its detection engine (it stopped on its own and is
    // being restarted): submissions the local rules do not settle pass unscanned meanwhile.
    Observable<bool>& isProtectionDegraded() { return isProtectionDegraded_; }
    bool isMonitoringPermissions() const { return isMonitoringPermissions_; }
    // True while a start, a configuration check or a protection run of the agent is still going
    // (a stop cancels them; they end at their next step).
    bool hasRunningTasks() const;
    const std::string& LOGIN_URL() const { return loginUrl_; }
    // When this agent last opened the sign-in page (monotonic time); nothing when it never did.
    std::optional<TimePoint> loginPageOpenedAt() const { return loginPageOpenedAt_; }

    void setOnStatusChange(StatusCallback callback) { onStatusChange_ = std::move(callback); }
    // The address `openLogin` hands to the browser, made from LOGIN_URL for each opening (the
    // application adds a single-use value that the sign-in link must bring back).
    void setLoginUrlForOpening(std::function<std::string(const std::string&)> fn) { loginUrlForOpening_ = std::move(fn); }
    // Ends a session on the server (true when it did). A sign-out of the user's own asks it to,
    // after the local sign-out, which never waits for it nor depends on it.
    void setSessionRevoker(std::function<Task<bool>(std::string)> fn) { revokeSession_ = std::move(fn); }

    // ---- sign-in ---------------------------------------------------------------------------
    void openLogin();
    void restoreSession();
    void handleLogin(std::string token, std::optional<std::string> refreshToken, bool isRestore);
    void logout(std::optional<std::string> message = std::nullopt);

    // ---- lifecycle -------------------------------------------------------------------------
    void start();
    void stop(StopKind kind, std::optional<std::string> reason = std::nullopt);
    // The last stop of a program about to end (its display is gone: no alert can be shown and no
    // restart of its own can work): the stop sequence with `reason`, after which nothing brings
    // protection back in this process (no start, no automatic restart, no fatal alert).
    void stopForExit(std::string reason);
    bool isStoppedForExit() const { return stoppedForExit_; }
    void startPermissionMonitoring();
    void wakeIfMonitored(const RunningApplication& application);
    void monitoredAppsChanged();

    // ---- model updates (delegate of the model checker) -------------------------------------
    std::optional<PendingModelUpdate> pendingModelUpdate() const override { return pendingModelUpdate_; }
    void setPendingModelUpdate(std::optional<PendingModelUpdate> update) override { pendingModelUpdate_ = std::move(update); }
    void evaluatePendingModelUpdate() override;
    void modelRecoveryStarted() override;
    void modelRecoveryFailed() override;
    void modelIntegrityFailed() override;
    void applyPendingModelUpdate();
    void snoozePendingModelUpdate();
    bool hasScheduledReminder() const { return reminderWorkItem_.has_value(); }
    bool isForcedUpdateAlertShowing() const { return forcedAlert_.isShowing(); }
    // The deadline in hours from the administrator's settings.
    double forceDeadlineHours();

private:
    explicit AgentService(AgentServiceDeps deps);
    void construct();

    Task<void> restoreSessionTask();
    Task<void> handleLoginTask(std::string token, std::optional<std::string> refreshToken, bool isRestore);
    Task<void> logoutCleanupTask(bool revoke);
    Task<void> startTask();
    Task<void> verifyConfigurationTask();
    void linkBrain();
    void firstRunCheck();
    void onAxGrantedChanged(bool granted);
    void accessibilityRevoked();
    void onModelStatusChanged(ModelUpdateStatus status);
    void cancelReminder();
    void scheduleReminder(Duration delay);
    void notify(std::string title, std::string body, NotificationCategory category);
    void setState(AgentState s) { state_.set(s); }
    // Runs `fn` on the main executor after `delay` if this agent still exists then.
    Cancelable later(Duration delay, std::function<void(AgentService&)> fn);
    // Starts one of the agent's own tasks on the main executor.
    TaskHandle<void> spawnOwn(Task<void> task);

    // The detection engine stopping on its own while protection runs (agent_engine_recovery.cpp).
    void engineExitedUnexpectedly(int status);
    void scheduleEngineRestart();
    Task<void> restartEngineTask();
    // Ends the outage bookkeeping: the unscanned count goes to telemetry, the flag and HUD clear.
    void endEngineOutage();
    // A stop ends any outage and its pending restart.
    void cancelEngineRecovery();

    AgentServiceDeps d_;
    std::string loginUrl_;

    Observable<bool> isProtectionActive_;
    Observable<bool> isAuthenticated_;
    Observable<AgentState> state_;
    Observable<NotificationAuthorizationStatus> notificationState_;
    Observable<bool> keychainPermissionGranted_;
    Observable<bool> isProtectionDegraded_;
    bool isMonitoringPermissions_ = false;
    bool firstRunPromptScheduled_ = false;
    bool stoppedForExit_ = false;
    StatusCallback onStatusChange_;

    std::shared_ptr<ProtectionRun> run_;
    TaskHandle<void> monitoringTask_;
    TaskHandle<void> startTask_;
    TaskHandle<void> verifyTask_;
    Subscription activationSubscription_;
    std::vector<Subscription> eventSubscriptions_;
    std::vector<Subscription> permissionSubscriptions_;

    std::optional<PendingModelUpdate> pendingModelUpdate_;
    std::optional<Cancelable> reminderWorkItem_;
    ForcedUpdateAlert forcedAlert_;
    std::optional<TimePoint> loginPageOpenedAt_;

    Cancelable engineRestartTimer_;
    TaskHandle<void> engineRestartTask_;
    TimePoint engineLostAt_{};
    std::uint64_t scansAtEngineLoss_ = 0;
    std::function<std::string(const std::string&)> loginUrlForOpening_;
    std::function<Task<bool>(std::string)> revokeSession_;
};

}  // namespace fl
