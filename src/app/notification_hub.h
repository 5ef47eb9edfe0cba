#pragma once

#include "agent/app_events.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace fl {

// The process's in-process notification centre: observers of a name run synchronously, in
// subscription order, on the thread that posts. An observer may unsubscribe (itself or others)
// while being called; one removed during a post is not called afterwards.
class NotificationHub : public AppEvents {
public:
    void post(std::string_view name, const nlohmann::json& userInfo = nlohmann::json::object()) override;
    [[nodiscard]] Subscription subscribe(std::string_view name, Handler handler) override;
    std::size_t observerCount(std::string_view name) const;

private:
    struct Observer {
        std::string name;
        std::shared_ptr<Handler> handler;
    };
    struct Table {
        mutable std::mutex mutex;
        std::map<std::uint64_t, Observer> observers;
        std::uint64_t next = 1;
    };
    std::shared_ptr<Table> table_ = std::make_shared<Table>();
};

}  // namespace fl
