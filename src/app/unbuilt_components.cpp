#include "app/unbuilt_components.h"

namespace fl {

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

void UnbuiltPromptPresenter::showPrompt(ViolationContext, PromptSelection) {
    console_.print("[App] The prompt window is not built yet: the submission stays held back.");
}

void UnbuiltSecretSharePresenter::showSecretShare(std::optional<std::string>, bool) {
    console_.print("[App] The secure-link window is not built yet.");
}

}  // namespace fl
