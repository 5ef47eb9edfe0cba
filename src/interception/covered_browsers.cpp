#include "interception/covered_browsers.h"

#include <algorithm>

namespace fl {

bool CoveredBrowsers::alive(const Entry& entry) {
    const auto facts = table_.facts(entry.host);
    return facts && facts->startTime == entry.startTime && facts->uid == uid_;
}

std::optional<Pid> CoveredBrowsers::add(Pid host) {
    const auto facts = table_.facts(host);
    if (!facts || facts->uid != uid_ || facts->parent <= 1) return std::nullopt;
    std::lock_guard lock(mutex_);
    entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                  [&](const Entry& e) { return e.host == host || !alive(e); }),
                   entries_.end());
    if (entries_.size() >= MAX_HOSTS) return std::nullopt;
    entries_.push_back(Entry{host, facts->startTime, facts->parent});
    return facts->parent;
}

bool CoveredBrowsers::covers(Pid browser) {
    if (browser <= 0) return false;
    std::lock_guard lock(mutex_);
    for (const auto& entry : entries_) {
        if (entry.browser == browser && alive(entry)) return true;
    }
    return false;
}

}  // namespace fl
