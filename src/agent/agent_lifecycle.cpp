#include "agent/agent_service.h"

namespace fl {

namespace {
// The loop keeps its run alive until it ends, even when a new start replaces the run.
Task<void> runConsumerLoop(std::shared_ptr<ProtectionRun> run) {
    Task<void> loop = run->consumerLoop();
    co_await std::move(loop);
}
}  // namespace

void AgentService::start() {
    d_.console.print("[Agent] Starting up...");
    if (stoppedForExit_) return;
    const AgentState current = state_.value();
    if (current == AgentState::starting || current == AgentState::running ||
        current == AgentState::downloadingModels) {
        return;
    }
    if (!d_.accessibility.isProcessTrusted()) {
        setState(AgentState::accessibilityOff);
        return;
    }
    d_.console.print("[Agent] Initialization sequence started...");
    setState(AgentState::starting);

    run_ = std::shared_ptr<ProtectionRun>(d_.runs.makeRun());
    d_.console.print("[Agent] Starting InputMonitoring...");
    if (!run_->startInputMonitor()) {
        setState(AgentState::accessibilityOff);
        return;
    }
    startTask_ = spawnOwn(startTask());
}

Task<void> AgentService::startTask() {
    Task<void> checks = d_.modelChecker.startModelChecks();
    co_await std::move(checks);
    if (const bool cancelled = co_await isCancelled(); cancelled) co_return;
    if (d_.modelChecker.updateStatus().value() == ModelUpdateStatus::failed) {
        // Nothing would consume what the tap holds back, so it must not keep running.
        if (run_) run_->stopInputMonitor();
        setState(AgentState::modelsUnavailable);
        co_return;
    }

    Task<bool> launch = d_.engine.launchEngine();
    const bool launched = co_await std::move(launch);
    if (const bool cancelled = co_await isCancelled(); cancelled) co_return;
    if (!launched) {
        setState(AgentState::error);
        stop(StopKind::fatal, std::string(PYTHON_FAILURE_REASON));
        co_return;
    }

    Task<bool> wait = d_.engine.waitForEngine();
    const bool healthy = co_await std::move(wait);
    if (const bool cancelled = co_await isCancelled(); cancelled) co_return;
    if (!healthy) {
        d_.console.print("\u274C [Agent] Engine timed out.");
        setState(AgentState::error);
        stop(StopKind::fatal, std::string(PYTHON_FAILURE_REASON));
        co_return;
    }
    d_.extension.checkAndNotify();
    spawn(d_.main, d_.session.pushSession());
    linkBrain();
    spawn(d_.main, d_.modelChecker.verifyModelFile());
}

void AgentService::linkBrain() {
    pendingModelUpdate_.reset();
    cancelReminder();
    d_.console.print("[Agent] Linking brain and watching targetted apps...");

    std::weak_ptr<AgentService> weak = weak_from_this();
    Executor* main = &d_.main;
    run_->createBrain([weak, main](std::optional<AgentStatus> status) {
        auto self = weak.lock();
        if (!self) return;
        if (!status && self->run_) self->run_->cancelPendingHudTask();
        main->post([weak, status] {
            auto agent = weak.lock();
            if (agent && agent->onStatusChange_) agent->onStatusChange_(status);
        });
    });
    monitoringTask_ = spawn(d_.main, runConsumerLoop(run_));

    // One activation watch at a time: a restart replaces it instead of adding another.
    activationSubscription_ = d_.workspace.onDidActivateApplication([weak](const RunningApplication& app) {
        if (auto self = weak.lock()) self->wakeIfMonitored(app);
    });
    if (auto front = d_.workspace.frontmostApplication()) wakeIfMonitored(*front);
    // A list changed on the server takes effect without a window switch: the tap watches the new
    // applications, and the one in front is taken up if it has just become monitored.
    d_.targetManager.setUpdateListener([weak, main] {
        main->post([weak] {
            if (auto self = weak.lock()) self->monitoredAppsChanged();
        });
    });

    d_.statusSync.start();
    d_.rules.startSync();
    d_.allowList.startSync();

    isProtectionActive_.set(true);
    setState(AgentState::running);
    verifyTask_ = spawnOwn(verifyConfigurationTask());
    firstRunCheck();
    d_.console.print("\U0001F680 [Agent] Fully Operational.");
}

Task<void> AgentService::verifyConfigurationTask() {
    bool verified = false;
    try {
        d_.policyManager.updatePolicies(d_.policies.policiesInForce());
        d_.policies.setHasActiveConfiguration(true);
        d_.policies.startScheduler();
        try {
            Task<void> cache = d_.targets.loadVerifiedCache();
            co_await std::move(cache);
        } catch (...) {
            // A missing or rejected cache is replaced by the refresh below.
        }
        Task<void> refresh = d_.targets.refresh();
        co_await std::move(refresh);
        verified = d_.policies.hasActiveConfiguration() && d_.targets.hasActiveConfiguration();
    } catch (...) {
        verified = false;
    }
    // A stop during verification wins over its outcome.
    if (const bool cancelled = co_await isCancelled(); cancelled) co_return;

    if (verified) {
        isProtectionActive_.set(true);
        setState(AgentState::running);
        firstRunCheck();
        d_.console.print("\U0001F680 [Agent] Fully Operational with verified security policies.");
        co_return;
    }
    if (d_.targets.isAwaitingBackend()) {
        // A first run while the backend is out of reach: stopping would leave the user without
        // the process; the monitored applications arrive as soon as the backend answers.
        d_.console.print("\u23F3 [Agent] No monitored applications yet: the backend is out of reach. Running on the "
                         "built-in policy until it answers.");
        co_return;
    }
    // Unverified: "Ferrowline.Initialization" 500 "Active configurations verified false", or the
    // refresh's own error; both end the same way.
    d_.console.print("\U0001F6A8 [Agent] CRITICAL CRASH: Security database failed to initialize. Stopping Service.");
    setState(AgentState::error);
    stop(StopKind::fatal, std::string(VERIFICATION_FAILURE_REASON));
}

bool AgentService::hasRunningTasks() const {
    for (const TaskHandle<void>* task : {&startTask_, &verifyTask_, &monitoringTask_})
        if (task->valid() && !task->done()) return true;
    return false;
}

void AgentService::stop(StopKind kind, std::optional<std::string> reason) {
    d_.console.print("[Agent] Stopping... Reason: " + reason.value_or("Manual"));
    // A start or verification still in flight must not bring protection back after this stop.
    startTask_.cancel();
    verifyTask_.cancel();
    cancelEngineRecovery();

    if (run_) run_->stopInputMonitor();
    monitoringTask_.cancel();
    d_.engine.terminateEngine();
    d_.statusSync.stop();
    d_.rules.cancelSync();
    d_.allowList.cancelSync();
    d_.console.print("\U0001F6D1 [TargetService]: Stopping polling");
    d_.targets.invalidateScheduler();
    d_.console.print("\U0001F6D1 [PoliciesService]: Stopping polling");
    d_.policies.invalidateScheduler();
    d_.modelChecker.stopScheduledChecks();
    cancelReminder();
    pendingModelUpdate_.reset();

    later(Duration::zero(), [kind, reason](AgentService& self) {
        self.isProtectionActive_.set(false);
        self.setState(AgentState::stopped);
        self.isMonitoringPermissions_ = false;
        // A program on its way out neither restarts nor waits on an alert.
        if (self.stoppedForExit_) return;
        if (kind == StopKind::fatal) {
            self.d_.restartPolicy.showFatalAlert(reason);
        } else if (kind == StopKind::interrupted) {
            self.d_.restartPolicy.scheduleAutoRestart();
        }
    });
}

void AgentService::stopForExit(std::string reason) {
    stoppedForExit_ = true;
    stop(StopKind::normal, std::move(reason));
}

}  // namespace fl
