#pragma once

#include <utility>  // observable.h uses std::exchange without including it

#include "incidents/incident.h"
#include "runtime/observable.h"

#include <vector>

namespace fl {

// The latest incidents for the timeline, oldest first. Main thread only; observers are told of
// every change.
class RecentIncidentManager {
public:
    static constexpr std::size_t MAX_COUNT = 20;

    explicit RecentIncidentManager(Executor& main) : incidents_(main, {}) {}

    // Appends; beyond MAX_COUNT the oldest entry goes.
    void add(Incident incident);
    std::vector<Incident> incidents() const { return incidents_.value(); }
    [[nodiscard]] Subscription subscribe(std::function<void(const std::vector<Incident>&)> fn) {
        return incidents_.subscribe(std::move(fn));
    }

private:
    Observable<std::vector<Incident>> incidents_;
};

}  // namespace fl
