#include "agent/agent_service.h"

#include "accessibility/unicode_text.h"

namespace fl {

namespace {

// Delivers only values that differ from the previous delivery (the first always passes).
template <typename T>
std::function<void(const T&)> distinct(std::function<void(const T&)> fn) {
    auto last = std::make_shared<std::optional<T>>();
    return [last, fn = std::move(fn)](const T& v) {
        if (*last == v) return;
        *last = v;
        fn(v);
    };
}

Task<void> refreshNotificationStatus(NotificationCenter& center, PermissionMonitoring& permissions) {
    Task<NotificationAuthorizationStatus> read = center.authorizationStatus();
    const NotificationAuthorizationStatus status = co_await std::move(read);
    permissions.notificationStatus().set(status);
}

}  // namespace

void AgentService::startPermissionMonitoring() {
    if (isMonitoringPermissions_) return;
    isMonitoringPermissions_ = true;
    d_.console.print("[Agent] Starting permission monitoring...");

    // Subscribing again replaces the previous round, so no change is ever handled twice.
    permissionSubscriptions_.clear();
    std::weak_ptr<AgentService> weak = weak_from_this();
    permissionSubscriptions_.push_back(d_.permissions.axGranted().subscribe(distinct<bool>([weak](const bool& granted) {
        if (auto self = weak.lock()) self->onAxGrantedChanged(granted);
    })));
    permissionSubscriptions_.push_back(
        d_.permissions.notificationStatus().subscribe([weak](const NotificationAuthorizationStatus& status) {
            if (auto self = weak.lock()) self->notificationState_.set(status);
        }));
    permissionSubscriptions_.push_back(
        d_.modelChecker.updateStatus().subscribe(distinct<ModelUpdateStatus>([weak](const ModelUpdateStatus& status) {
            if (auto self = weak.lock()) self->onModelStatusChanged(status);
        })));
}

void AgentService::onAxGrantedChanged(bool granted) {
    if (!granted) {
        accessibilityRevoked();
        return;
    }
    later(Duration::zero(), [](AgentService& self) {
        // The watch's first answer comes right after a sign-in has started the agent: nothing to do.
        const AgentState s = self.state_.value();
        if (s == AgentState::starting || s == AgentState::running || s == AgentState::downloadingModels) return;
        if (self.d_.accessibility.isProcessTrusted()) {
            self.start();
        } else {
            self.setState(AgentState::accessibilityOff);
        }
    });
}

void AgentService::accessibilityRevoked() {
    d_.console.print("\"\u26A0\uFE0F Accessibility Permission revoked\"");
    stop(StopKind::normal);
    if (d_.settings.boolValue(std::string(HAS_LAUNCHED_BEFORE_KEY)).value_or(false)) {
        notify("Ferrowline Agent Stopped",
               "Accessbility permissions have been diabled. Please enable them to continue. ",
               NotificationCategory::privacyPermission);
    }
    // Queued after the stop's deferred step, so the last word is accessibilityOff.
    later(Duration::zero(), [](AgentService& self) { self.setState(AgentState::accessibilityOff); });
}

void AgentService::onModelStatusChanged(ModelUpdateStatus status) {
    switch (status) {
        case ModelUpdateStatus::upToDate:
            if (state_.value() == AgentState::downloadingModels) setState(AgentState::starting);
            break;
        case ModelUpdateStatus::failed:
            notify("Model Download Failed", "Could not download security models. Please check your network connection.",
                   NotificationCategory::defaultCategory);
            break;
        case ModelUpdateStatus::recovering:
            if (state_.value() == AgentState::starting || state_.value() == AgentState::stopped) {
                setState(AgentState::downloadingModels);
            }
            break;
        default:
            break;
    }
}

void AgentService::firstRunCheck() {
    if (d_.settings.boolValue(std::string(HAS_PROMPTED_KEY)).value_or(false)) {
        d_.console.print("\U0001F501 Returning user - just refreshing status");
        spawn(d_.main, refreshNotificationStatus(d_.notificationCenter, d_.permissions));
    } else if (!firstRunPromptScheduled_) {
        // A start reaches this twice (linked, then verified): the user is asked once.
        firstRunPromptScheduled_ = true;
        later(FIRST_RUN_PROMPT_DELAY, [](AgentService& self) {
            spawn(self.d_.main, self.d_.permissions.requestNotificationPermission());
            self.d_.settings.setValue(std::string(HAS_PROMPTED_KEY), true);
        });
    }
    if (!d_.settings.boolValue(std::string(HAS_LAUNCHED_BEFORE_KEY)).value_or(false)) {
        d_.settings.setValue(std::string(HAS_LAUNCHED_BEFORE_KEY), true);
    }
}

void AgentService::wakeIfMonitored(const RunningApplication& application) {
    const std::string name = normalizeAppName(application.localizedName.value_or(""));
    const std::string key = unicodeLowercased(normalizeAppName(name));
    if (!d_.targetManager.isMonitored(key)) return;
    d_.targetManager.setActiveApp(name, application.pid);
    d_.console.print("\U0001F440 [Agent] User switched to Monitored App: " + name + ". Waking up AX...");
    std::weak_ptr<AgentService> weak = weak_from_this();
    const Pid pid = application.pid;
    d_.background.post([weak, pid] {
        if (auto self = weak.lock()) self->d_.axWaker.wakeUp(pid);
    });
}

void AgentService::monitoredAppsChanged() {
    if (!run_ || !isProtectionActive_.value()) return;
    run_->monitoredAppsChanged();
    const auto front = d_.workspace.frontmostApplication();
    if (!front) return;
    const auto active = d_.targetManager.currentActiveApp();
    const std::string name = normalizeAppName(front->localizedName.value_or(""));
    if (active && d_.targetManager.currentActivePid() == front->pid &&
        unicodeLowercased(active->processName) == unicodeLowercased(name))
        return;
    wakeIfMonitored(*front);
}

}  // namespace fl
