/*
 * Dispatches named notifications to observers kept in a shared table guarded by one mutex. post
 * copies the matching handlers under the lock, then calls each one outside it, checking first that
 * it is still subscribed. subscribe hands out increasing ids; the table's map is ordered by id, so
 * calls follow subscription order. The returned Subscription holds the table weakly, so
 * unsubscribing after the hub is gone does nothing.
 */
#include "app/notification_hub.h"

#include <vector>

namespace fl {

void NotificationHub::post(std::string_view name, const nlohmann::json& userInfo) {
    std::vector<std::pair<std::uint64_t, std::shared_ptr<Handler>>> matching;
    {
        std::lock_guard lock(table_->mutex);
        for (const auto& [id, observer] : table_->observers) {
            if (observer.name == name) matching.emplace_back(id, observer.handler);
        }
    }
    // Called outside the lock, so an observer may post or subscribe in turn.
    for (const auto& [id, handler] : matching) {
        {
            std::lock_guard lock(table_->mutex);
            // This recheck skips an observer removed by an earlier handler in the same post; the
            // shared handler keeps its function alive even if it is erased mid-call.
            if (!table_->observers.count(id)) continue;
        }
        (*handler)(userInfo);
    }
}

Subscription NotificationHub::subscribe(std::string_view name, Handler handler) {
    std::uint64_t id = 0;
    {
        std::lock_guard lock(table_->mutex);
        id = table_->next++;
        table_->observers.emplace(id, Observer{std::string(name), std::make_shared<Handler>(std::move(handler))});
    }
    std::weak_ptr<Table> weak = table_;
    return Subscription([weak, id] {
        if (auto table = weak.lock()) {
            std::lock_guard lock(table->mutex);
            table->observers.erase(id);
        }
    });
}

std::size_t NotificationHub::observerCount(std::string_view name) const {
    std::lock_guard lock(table_->mutex);
    std::size_t n = 0;
    for (const auto& [id, observer] : table_->observers) n += observer.name == name ? 1 : 0;
    return n;
}

}  // namespace fl
