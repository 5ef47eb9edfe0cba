#pragma once

#include "agent/permission_monitoring.h"
#include "notifications/settings_opener.h"
#include "ports/accessibility.h"
#include "ports/notification_center.h"
#include "runtime/console.h"
#include "runtime/executor.h"

#include <memory>
#include <optional>

namespace fl {

struct AppPermissionManagerDeps {
    Executor& main;
    Accessibility& accessibility;
    NotificationCenter& center;
    SettingsOpener& settings;
    Console& console;
};

// Publishes the two permissions the agent lives on: accessibility (polled, faster while the main
// window is shown) and notifications; and asks for them. Main executor only.
class AppPermissionManager : public PermissionMonitoring {
public:
    static constexpr Duration WINDOW_SHOWN_INTERVAL = std::chrono::seconds(1);
    static constexpr Duration WINDOW_HIDDEN_INTERVAL = std::chrono::seconds(5);

    // Reads the accessibility trust now and the notification status in the background.
    explicit AppPermissionManager(AppPermissionManagerDeps deps);
    ~AppPermissionManager() override;
    AppPermissionManager(const AppPermissionManager&) = delete;
    AppPermissionManager& operator=(const AppPermissionManager&) = delete;

    Observable<bool>& axGranted() override { return axGranted_; }
    Observable<NotificationAuthorizationStatus>& notificationStatus() override { return notificationStatus_; }

    // Replaces the running poll: reads at once, then every `interval`.
    void startPolling(Duration interval);
    std::optional<Duration> pollInterval() const { return interval_; }
    void refreshAccessibility();
    Task<void> refreshNotificationStatus();
    Task<void> requestNotificationPermission() override;
    // Asks the desktop to switch accessibility on (the trust prompt); the next poll sees the outcome.
    void requestAccessibility();
    void openNotificationSettings() { d_.settings.openNotificationSettings(); }

private:
    void tick(std::uint64_t generation);

    AppPermissionManagerDeps d_;
    Observable<bool> axGranted_;
    Observable<NotificationAuthorizationStatus> notificationStatus_;
    std::optional<Duration> interval_;
    Cancelable pollTimer_;
    std::uint64_t generation_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace fl
