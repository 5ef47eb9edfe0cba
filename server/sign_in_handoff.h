#pragma once

// Holds a finished sign-in's deep link for the browser that signed in, for a short time, so the
// "sign-in complete" page can offer it again without putting the tokens in any address the browser
// keeps in its history. Each link is handed out once.

#include "server/server_clock.h"

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace fl::server {

class SignInHandoff {
public:
    SignInHandoff(NowFn now, std::chrono::seconds lifetime = std::chrono::seconds(120));

    // Returns the id the browser gets in a cookie.
    std::string put(std::string deepLink);
    std::optional<std::string> take(const std::string& id);

private:
    NowFn now_;
    std::chrono::seconds lifetime_;
    std::mutex mutex_;
    std::map<std::string, std::pair<std::string, WallTime>> links_;
};

}  // namespace fl::server
