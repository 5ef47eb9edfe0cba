#pragma once

#include "ports/notification_center.h"
#include "sim/hold_gate.h"
#include "sim/sim_desktop.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace fl::sim {

// Local notifications on the virtual desktop. An added request is delivered after its delay on
// the main executor; if this application is frontmost then, the delegate is asked how to present
// it. Adding fails unless notifications are authorized (or provisional). The user's clicks come
// from respond(), delivered to the delegate on the main executor.
class SimNotificationCenter : public NotificationCenter {
public:
    explicit SimNotificationCenter(SimDesktop& desktop) : desktop_(desktop) {}

    Task<NotificationAuthorizationStatus> authorizationStatus() override;
    Task<NotificationAuthorizationResult> requestAuthorization(NotificationAuthorizationOptions options) override;
    Task<bool> showsActions() override;
    void setCategories(std::vector<NotificationCategorySpec> categories) override;
    Task<std::optional<std::string>> add(NotificationRequest request) override;
    void removeDelivered(std::vector<std::string> identifiers) override;
    void removePending(std::vector<std::string> identifiers) override;
    void setDelegate(NotificationCenterDelegate* delegate) override;

    // ---- knobs ---------------------------------------------------------------------------
    void setAuthorizationStatus(NotificationAuthorizationStatus status);
    // How the user answers the next permission request (only asked while not determined).
    // With an error the request fails and the status stays not determined.
    void setRequestAnswer(bool grant, std::optional<std::string> error = std::nullopt);
    void failNextAdd(std::string error);
    // A notification server that shows no buttons.
    void setShowsActions(bool shows);
    HoldGate& gate() { return gate_; }
    // The user clicks a notification (action DEFAULT_ACTION for the body) or one of its buttons.
    // False when no such notification was ever added.
    bool respond(const std::string& notificationIdentifier, const std::string& actionIdentifier);

    // ---- records -------------------------------------------------------------------------
    NotificationAuthorizationStatus status() const;
    int authorizationRequestCount() const;
    std::vector<NotificationCategorySpec> categories() const;
    std::vector<NotificationRequest> added() const;
    std::vector<NotificationRequest> pending() const;
    std::vector<NotificationRequest> delivered() const;
    std::vector<std::pair<std::string, NotificationPresentation>> presentations() const;
    int completedResponses() const;

private:
    SimDesktop& desktop_;
    HoldGate gate_;
    mutable std::mutex mutex_;
    NotificationAuthorizationStatus status_ = NotificationAuthorizationStatus::notDetermined;
    bool grant_ = true;
    bool showsActions_ = true;
    std::optional<std::string> requestError_;
    std::optional<std::string> nextAddError_;
    int requests_ = 0;
    std::vector<NotificationCategorySpec> categories_;
    std::vector<NotificationRequest> added_;
    std::vector<NotificationRequest> pending_;
    std::vector<NotificationRequest> delivered_;
    std::vector<std::pair<std::string, NotificationPresentation>> presentations_;
    NotificationCenterDelegate* delegate_ = nullptr;
    std::shared_ptr<std::atomic<int>> completions_ = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace fl::sim
