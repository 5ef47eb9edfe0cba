/*
 * Simulated notification center whose async calls each pass the hold gate before reading or
 * changing state under one mutex. add records a request as added and pending, then schedules
 * delivery on the desktop's executor after the request's delay. At that time the request moves
 * from pending to delivered, and if this app is frontmost the delegate's presentation choice is
 * logged. respond schedules didReceive on the same executor and counts the completion handlers
 * that get called. Scheduled work holds a weak pointer to alive_ and does nothing once the center
 * is gone.
 */
#include "sim/sim_notification_center.h"

#include "runtime/executor.h"

#include <algorithm>

namespace fl::sim {

Task<NotificationAuthorizationStatus> SimNotificationCenter::authorizationStatus() {
    co_await gate_.pass();
    std::lock_guard lock(mutex_);
    co_return status_;
}

Task<NotificationAuthorizationResult> SimNotificationCenter::requestAuthorization(NotificationAuthorizationOptions) {
    co_await gate_.pass();
    std::lock_guard lock(mutex_);
    // Every request is counted, including those made after the status is already decided.
    ++requests_;
    // Only a not-determined status asks the user: an error answer is returned and leaves the
    // status unchanged, otherwise grant_ decides. A decided status is reported as it is, with
    // provisional counting as granted.
    if (status_ == NotificationAuthorizationStatus::notDetermined) {
        if (requestError_) co_return NotificationAuthorizationResult{false, requestError_};
        status_ = grant_ ? NotificationAuthorizationStatus::authorized : NotificationAuthorizationStatus::denied;
    }
    bool granted =
        status_ == NotificationAuthorizationStatus::authorized || status_ == NotificationAuthorizationStatus::provisional;
    co_return NotificationAuthorizationResult{granted, std::nullopt};
}

Task<bool> SimNotificationCenter::showsActions() {
    co_await gate_.pass();
    std::lock_guard lock(mutex_);
    co_return showsActions_;
}

void SimNotificationCenter::setShowsActions(bool shows) {
    std::lock_guard lock(mutex_);
    showsActions_ = shows;
}

void SimNotificationCenter::setCategories(std::vector<NotificationCategorySpec> categories) {
    std::lock_guard lock(mutex_);
    categories_ = std::move(categories);
}

Task<std::optional<std::string>> SimNotificationCenter::add(NotificationRequest request) {
    co_await gate_.pass();
    {
        std::lock_guard lock(mutex_);
        // A forced error is used up by exactly this call, even when notifications are allowed, and
        // the request is not recorded.
        if (nextAddError_) co_return std::exchange(nextAddError_, std::nullopt);
        if (status_ != NotificationAuthorizationStatus::authorized &&
            status_ != NotificationAuthorizationStatus::provisional) {
            co_return std::optional<std::string>("Notifications are not allowed for this application");
        }
        added_.push_back(request);
        pending_.push_back(request);
    }
    // Because the task captures this, it must check alive before touching any member.
    std::weak_ptr<bool> alive = alive_;
    desktop_.executor().postAfter(request.delay, [this, alive, id = request.identifier] {
        if (!alive.lock()) return;
        NotificationCenterDelegate* delegate = nullptr;
        std::optional<NotificationRequest> req;
        {
            std::lock_guard lock(mutex_);
            auto it = std::find_if(pending_.begin(), pending_.end(),
                                   [&](const NotificationRequest& r) { return r.identifier == id; });
            if (it == pending_.end()) return;  // removed before delivery
            req = *it;
            pending_.erase(it);
            // The request counts as delivered even with no delegate or when the app is not
            // frontmost; only the presentation log depends on those.
            delivered_.push_back(*req);
            delegate = delegate_;
        }
        // The delegate is called without the lock held, so it may call back into the center.
        if (delegate && desktop_.frontmostPid() == desktop_.selfPid()) {
            auto how = delegate->willPresent(*req);
            std::lock_guard lock(mutex_);
            presentations_.emplace_back(id, how);
        }
    });
    co_return std::nullopt;
}

void SimNotificationCenter::removeDelivered(std::vector<std::string> identifiers) {
    std::lock_guard lock(mutex_);
    // Removes every delivered request whose identifier is listed; pending ones still get delivered
    // later.
    std::erase_if(delivered_, [&](const NotificationRequest& r) {
        return std::find(identifiers.begin(), identifiers.end(), r.identifier) != identifiers.end();
    });
}

void SimNotificationCenter::removePending(std::vector<std::string> identifiers) {
    std::lock_guard lock(mutex_);
    // A request removed here is not found when its delayed delivery fires, so it never reaches
    // delivered.
    std::erase_if(pending_, [&](const NotificationRequest& r) {
        return std::find(identifiers.begin(), identifiers.end(), r.identifier) != identifiers.end();
    });
}

void SimNotificationCenter::setDelegate(NotificationCenterDelegate* delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = delegate;
}

void SimNotificationCenter::setAuthorizationStatus(NotificationAuthorizationStatus status) {
    std::lock_guard lock(mutex_);
    status_ = status;
}

void SimNotificationCenter::setRequestAnswer(bool grant, std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    grant_ = grant;
    requestError_ = std::move(error);
}

void SimNotificationCenter::failNextAdd(std::string error) {
    std::lock_guard lock(mutex_);
    nextAddError_ = std::move(error);
}

bool SimNotificationCenter::respond(const std::string& notificationIdentifier, const std::string& actionIdentifier) {
    NotificationResponse response;
    {
        std::lock_guard lock(mutex_);
        // Searches added_, so a request that was removed or never delivered can still be answered;
        // with duplicate identifiers the first one added wins.
        auto it = std::find_if(added_.begin(), added_.end(),
                               [&](const NotificationRequest& r) { return r.identifier == notificationIdentifier; });
        if (it == added_.end()) return false;
        response = NotificationResponse{notificationIdentifier, it->categoryIdentifier, actionIdentifier};
    }
    std::weak_ptr<bool> alive = alive_;
    // The counter is shared, so completion handlers called after this center is gone still have
    // somewhere to count.
    auto completions = completions_;
    desktop_.executor().post([this, alive, response, completions] {
        if (!alive.lock()) return;
        NotificationCenterDelegate* delegate;
        {
            std::lock_guard lock(mutex_);
            delegate = delegate_;
        }
        // Without a delegate the click is dropped, though respond has already returned true.
        if (delegate) delegate->didReceive(response, [completions] { ++*completions; });
    });
    return true;
}

NotificationAuthorizationStatus SimNotificationCenter::status() const {
    std::lock_guard lock(mutex_);
    return status_;
}

int SimNotificationCenter::authorizationRequestCount() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<NotificationCategorySpec> SimNotificationCenter::categories() const {
    std::lock_guard lock(mutex_);
    return categories_;
}

std::vector<NotificationRequest> SimNotificationCenter::added() const {
    std::lock_guard lock(mutex_);
    return added_;
}

std::vector<NotificationRequest> SimNotificationCenter::pending() const {
    std::lock_guard lock(mutex_);
    return pending_;
}

std::vector<NotificationRequest> SimNotificationCenter::delivered() const {
    std::lock_guard lock(mutex_);
    return delivered_;
}

std::vector<std::pair<std::string, NotificationPresentation>> SimNotificationCenter::presentations() const {
    std::lock_guard lock(mutex_);
    return presentations_;
}

int SimNotificationCenter::completedResponses() const {
    // Read atomically without the mutex; it counts completion handlers called so far, not
    // responses posted.
    return completions_->load();
}

}  // namespace fl::sim
