/*
 * Keeps the accessibility and notification permissions observable and asks the desktop for them.
 * Accessibility trust is read in the constructor and then by a repeating timer; `startPolling`
 * restarts that timer and bumps a generation counter so ticks from an earlier poll stop.
 * Notification status comes from an asynchronous task. A shared `alive_` flag lets timers and
 * suspended tasks tell that the manager was destroyed before they touch it.
 */
#include "notifications/app_permission_manager.h"

#include "runtime/async.h"

#include <cmath>
#include <cstdio>

namespace fl {

namespace {

// Seconds as "1.0", "5.0"; finer intervals keep their digits ("0.25").
std::string secondsText(Duration d) {
    // The test checks whether the value has at most one decimal place: 1s gives 10.0 % 1 == 0 and
    // prints "1.0", while 0.25s gives 2.5 % 1 == 0.5 and prints "0.25" through "%g".
    const double seconds = std::chrono::duration<double>(d).count();
    const bool wholeTenths = std::fmod(seconds * 10.0, 1.0) == 0.0;
    char text[32];
    std::snprintf(text, sizeof text, wholeTenths ? "%.1f" : "%g", seconds);
    return text;
}

}  // namespace

AppPermissionManager::AppPermissionManager(AppPermissionManagerDeps deps)
    : d_(deps),
      axGranted_(deps.main, deps.accessibility.isProcessTrusted()),
      notificationStatus_(deps.main, NotificationAuthorizationStatus::notDetermined) {
    (void)spawn(d_.main, refreshNotificationStatus());
}

AppPermissionManager::~AppPermissionManager() {
    *alive_ = false;
    pollTimer_.cancel();
}

void AppPermissionManager::startPolling(Duration interval) {
    pollTimer_.cancel();
    // A tick already queued for the old poll carries the old generation, and `tick` drops it, so
    // two polls never run at once.
    ++generation_;
    interval_ = interval;
    refreshAccessibility();
    const std::uint64_t generation = generation_;
    std::weak_ptr<bool> alive = alive_;
    pollTimer_ = d_.main.postAfter(interval, [this, alive, generation] {
        if (auto a = alive.lock(); a && *a) tick(generation);
    });
    d_.console.print("\U0001F575\uFE0F Permission polling adapted: " + secondsText(interval) + "s interval");
}

void AppPermissionManager::tick(std::uint64_t generation) {
    // A stale generation or an unset interval ends the chain without posting another tick.
    if (generation != generation_ || !interval_) return;
    refreshAccessibility();
    std::weak_ptr<bool> alive = alive_;
    pollTimer_ = d_.main.postAfter(*interval_, [this, alive, generation] {
        if (auto a = alive.lock(); a && *a) tick(generation);
    });
}

void AppPermissionManager::refreshAccessibility() {
    const bool trusted = d_.accessibility.isProcessTrusted();
    // The observable is written only when trust changes, not on every poll.
    if (trusted != axGranted_.value()) axGranted_.set(trusted);
}

Task<void> AppPermissionManager::refreshNotificationStatus() {
    // The task holds its own reference to the flag, so the flag is still valid after the
    // suspension even if the manager is gone.
    auto alive = alive_;
    Task<NotificationAuthorizationStatus> reading = d_.center.authorizationStatus();
    const NotificationAuthorizationStatus status = co_await std::move(reading);
    if (!*alive) co_return;
    notificationStatus_.set(status);
}

Task<void> AppPermissionManager::requestNotificationPermission() {
    auto alive = alive_;
    Task<NotificationAuthorizationStatus> reading = d_.center.authorizationStatus();
    const NotificationAuthorizationStatus status = co_await std::move(reading);
    if (!*alive) co_return;
    if (status == NotificationAuthorizationStatus::denied) {
        // The desktop does not ask twice: its settings are the only way back.
        openNotificationSettings();
        co_return;
    }
    // The result of the request is ignored; the status is read again afterwards so the published
    // value comes from the same source as every other read.
    Task<NotificationAuthorizationResult> asking = d_.center.requestAuthorization(NotificationAuthorizationOptions{});
    (void)co_await std::move(asking);
    if (!*alive) co_return;
    Task<void> refreshing = refreshNotificationStatus();
    co_await std::move(refreshing);
}

void AppPermissionManager::requestAccessibility() {
    // Passing true asks the desktop to show its trust prompt when trust has not been granted yet.
    if (d_.accessibility.isProcessTrustedWithPrompt(true)) {
        d_.console.print("\u2705 Accessibility permission already granted");
    } else {
        d_.console.print("\U0001F7E1 Accessibility permission prompt requested");
    }
}

}  // namespace fl
