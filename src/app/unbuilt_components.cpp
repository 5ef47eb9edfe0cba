#include "app/unbuilt_components.h"

#include <stdexcept>

namespace fl {

namespace {

class UnbuiltRun : public ProtectionRun {
public:
    explicit UnbuiltRun(Console& console) : console_(console) {}
    bool startInputMonitor() override {
        console_.print("[App] Event interception is not built yet: nothing is intercepted.");
        return true;
    }
    void stopInputMonitor() override {}
    void createBrain(StatusCallback) override {}
    Task<void> consumerLoop() override { co_return; }
    void cancelPendingHudTask() override {}

private:
    Console& console_;
};

}  // namespace

std::unique_ptr<ProtectionRun> UnbuiltRunFactory::makeRun() { return std::make_unique<UnbuiltRun>(console_); }

Task<bool> UnbuiltEngineSupervisor::launchEngine() {
    console_.print("[App] The detection engine supervisor is not built yet: no engine is launched.");
    co_return false;
}

Task<bool> UnbuiltEngineSupervisor::waitForEngine() { co_return false; }

Task<void> UnbuiltConfiguration::loadVerifiedCache() {
    throw std::runtime_error("target synchronisation is not built yet");
    co_return;
}

Task<void> UnbuiltConfiguration::refresh() {
    throw std::runtime_error("target synchronisation is not built yet");
    co_return;
}

Task<void> InMemorySessionManager::pushSession() {
    pending_.reset();
    co_return;
}

SnapshotPermissionMonitor::SnapshotPermissionMonitor(Executor& main, Accessibility& ax, NotificationCenter& center)
    : center_(center),
      axGranted_(main, ax.isProcessTrusted()),
      notificationStatus_(main, NotificationAuthorizationStatus::notDetermined) {}

Task<void> SnapshotPermissionMonitor::requestNotificationPermission() {
    Task<NotificationAuthorizationResult> asking = center_.requestAuthorization(NotificationAuthorizationOptions{});
    (void)co_await std::move(asking);
    Task<NotificationAuthorizationStatus> reading = center_.authorizationStatus();
    notificationStatus_.set(co_await std::move(reading));
}

Task<void> DirectNotificationScheduler::scheduleNotification(std::string title, std::string body, NotificationSound,
                                                             NotificationCategory category, bool timeSensitive,
                                                             std::string identifier) {
    Task<NotificationAuthorizationStatus> reading = center_.authorizationStatus();
    NotificationAuthorizationStatus status = co_await std::move(reading);
    if (status == NotificationAuthorizationStatus::notDetermined) {
        Task<NotificationAuthorizationResult> asking = center_.requestAuthorization(NotificationAuthorizationOptions{});
        const NotificationAuthorizationResult answer = co_await std::move(asking);
        status = answer.granted ? NotificationAuthorizationStatus::authorized : NotificationAuthorizationStatus::denied;
    }
    if (status != NotificationAuthorizationStatus::authorized && status != NotificationAuthorizationStatus::provisional) {
        console_.print("\U0001F7E1 Notifications not authorized");
        co_return;
    }
    NotificationRequest request;
    request.identifier = std::move(identifier);
    request.title = std::move(title);
    request.body = std::move(body);
    request.categoryIdentifier = std::string(notificationCategoryIdentifier(category));
    request.interruptionLevel =
        timeSensitive ? NotificationInterruptionLevel::timeSensitive : NotificationInterruptionLevel::active;
    request.delay = std::chrono::milliseconds(500);
    Task<std::optional<std::string>> adding = center_.add(std::move(request));
    if (auto error = co_await std::move(adding)) console_.print("\u274C Failed to schedule notification: " + *error);
}

void UnbuiltRestartPolicy::scheduleAutoRestart() {
    console_.print("[App] The restart policy is not built yet: staying stopped.");
}

void UnbuiltRestartPolicy::showInterruptedAlert() {
    console_.print("[App] The restart policy is not built yet: staying stopped.");
}

void UnbuiltRestartPolicy::showFatalAlert(std::optional<std::string> reason) {
    console_.print("[App] The fatal alert is not built yet: " +
                   reason.value_or("The service encountered a critical error. The app must be restarted"));
}

}  // namespace fl
