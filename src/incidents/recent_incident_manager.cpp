/*
 * Keeps the latest MAX_COUNT incidents: appends to a copy, trims the oldest, then publishes the
 * copy.
 */
#include "incidents/recent_incident_manager.h"

namespace fl {

void RecentIncidentManager::add(Incident incident) {
    auto list = incidents_.value();
    list.push_back(std::move(incident));
    if (list.size() > MAX_COUNT) list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(list.size() - MAX_COUNT));
    incidents_.set(std::move(list));
}

}  // namespace fl
