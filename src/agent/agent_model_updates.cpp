#include "agent/agent_service.h"

#include <cmath>

namespace fl {

namespace {
// Longer reminders are cut to this; the reminder only re-evaluates, so nothing is lost, and an
// administrator's huge deadline cannot overflow the timer.
constexpr double MAX_REMINDER_SECONDS = 30.0 * 24 * 3600;
}  // namespace

double AgentService::forceDeadlineHours() {
    if (d_.managedSettings.isAvailable()) {
        if (auto hours = d_.managedSettings.doubleValue(std::string(FORCE_DEADLINE_KEY)); hours && *hours > 0) {
            return *hours;
        }
    }
    return DEFAULT_FORCE_DEADLINE_HOURS;
}

void AgentService::cancelReminder() {
    if (reminderWorkItem_) reminderWorkItem_->cancel();
    reminderWorkItem_.reset();
}

void AgentService::scheduleReminder(Duration delay) {
    reminderWorkItem_ = later(delay, [](AgentService& self) {
        self.reminderWorkItem_.reset();
        self.evaluatePendingModelUpdate();
    });
}

void AgentService::evaluatePendingModelUpdate() {
    cancelReminder();
    if (!pendingModelUpdate_) return;
    const double deadlineSeconds = forceDeadlineHours() * 3600;
    const double elapsed = toSeconds(d_.main.wallNow() - pendingModelUpdate_->since);
    if (deadlineSeconds > elapsed) {
        notify("Security Update Ready",
               "A new security model (" + pendingModelUpdate_->version + ") is ready to apply.",
               NotificationCategory::modelUpdate);
        const double remaining = std::min(std::max(deadlineSeconds - elapsed, 0.0), MAX_REMINDER_SECONDS);
        scheduleReminder(seconds(remaining));
        return;
    }
    // One alert at a time: a reminder that comes due while it is up adds nothing.
    if (forcedAlert_.isShowing()) return;
    std::weak_ptr<AgentService> weak = weak_from_this();
    forcedAlert_.show(pendingModelUpdate_->version, [weak] {
        if (auto self = weak.lock()) self->applyPendingModelUpdate();
    });
}

void AgentService::applyPendingModelUpdate() {
    if (!pendingModelUpdate_) return;
    cancelReminder();
    // The engine restart waits until no submission is held back, so none is lost to it.
    if (run_ && run_->holdsSubmission()) {
        reminderWorkItem_ = later(HELD_SUBMISSION_RECHECK, [](AgentService& self) {
            self.reminderWorkItem_.reset();
            self.applyPendingModelUpdate();
        });
        return;
    }
    d_.console.print("[Agent] Applying pending model update \u2014 restarting engine.");
    stop(StopKind::normal, "Applying security model update");
    later(APPLY_RESTART_DELAY, [](AgentService& self) { self.start(); });
}

void AgentService::snoozePendingModelUpdate() {
    if (!pendingModelUpdate_) return;
    cancelReminder();
    scheduleReminder(SNOOZE_DELAY);
}

void AgentService::modelRecoveryStarted() {
    notify("Ferrowline", "Model files missing \u2014 attempting recovery.", NotificationCategory::defaultCategory);
}

void AgentService::modelRecoveryFailed() {
    notify("Ferrowline \u2014 Action Required", "Model recovery failed. Please reinstall Ferrowline.",
           NotificationCategory::defaultCategory);
}

void AgentService::modelIntegrityFailed() {
    pendingModelUpdate_.reset();
    cancelReminder();
    stop(StopKind::normal);
    notify("Ferrowline \u2014 Security Alert",
           "Model integrity check failed. Protection has been paused while recovering.",
           NotificationCategory::defaultCategory);
    later(INTEGRITY_RESTART_DELAY, [](AgentService& self) { self.start(); });
}

}  // namespace fl
