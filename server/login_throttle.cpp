#include "server/login_throttle.h"

namespace fl::server {
namespace {

// Bounds the memory an attacker can make us spend on distinct names and addresses.
constexpr std::size_t MAX_KEYS = 100'000;

}  // namespace

LoginThrottle::LoginThrottle(NowFn now, ThrottlePolicy policy) : now_(std::move(now)), policy_(policy) {}

bool LoginThrottle::blockedLocked(const std::string& key, WallTime now) {
    auto it = failures_.find(key);
    if (it == failures_.end()) return false;
    auto& times = it->second;
    while (!times.empty() && now - times.front() >= policy_.window) times.pop_front();
    if (times.empty()) {
        failures_.erase(it);
        return false;
    }
    return times.size() >= policy_.maxFailures;
}

void LoginThrottle::pushLocked(const std::string& key, WallTime now) {
    if (failures_.size() >= MAX_KEYS && !failures_.contains(key)) {
        for (auto it = failures_.begin(); it != failures_.end();) {
            if (it->second.empty() || now - it->second.back() >= policy_.window) {
                it = failures_.erase(it);
            } else {
                ++it;
            }
        }
        if (failures_.size() >= MAX_KEYS) return;
    }
    auto& times = failures_[key];
    times.push_back(now);
    while (times.size() > policy_.maxFailures) times.pop_front();
}

bool LoginThrottle::isBlocked(const std::string& address, const std::string& username) {
    std::lock_guard lock(mutex_);
    const auto now = now_();
    const bool byAddress = blockedLocked("a:" + address, now);
    const bool byName = blockedLocked("u:" + username, now);
    return byAddress || byName;
}

void LoginThrottle::recordFailure(const std::string& address, const std::string& username) {
    std::lock_guard lock(mutex_);
    const auto now = now_();
    pushLocked("a:" + address, now);
    pushLocked("u:" + username, now);
}

void LoginThrottle::recordSuccess(const std::string& username) {
    std::lock_guard lock(mutex_);
    failures_.erase("u:" + username);
}

}  // namespace fl::server
