#pragma once

// Slows down password guessing: after too many failed sign-ins from one address or for one user
// name inside a window, further attempts are refused until the window has passed.

#include "server/server_clock.h"

#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

namespace fl::server {

struct ThrottlePolicy {
    std::size_t maxFailures = 10;
    std::chrono::seconds window{300};
};

class LoginThrottle {
public:
    LoginThrottle(NowFn now, ThrottlePolicy policy);

    bool isBlocked(const std::string& address, const std::string& username);
    void recordFailure(const std::string& address, const std::string& username);
    void recordSuccess(const std::string& username);

private:
    bool blockedLocked(const std::string& key, WallTime now);
    void pushLocked(const std::string& key, WallTime now);

    NowFn now_;
    ThrottlePolicy policy_;
    std::mutex mutex_;
    std::unordered_map<std::string, std::deque<WallTime>> failures_;
};

}  // namespace fl::server
