#pragma once

// Holds a finished sign-in's deep link for the browser that signed in, for a short time, so the
// "sign-in complete" page can offer it again without putting the tokens in any address the browser
// keeps in its history. Each link is handed out once.
//
// One server keeps the links in memory. Servers sharing a database keep them there, so that the
// completion page may be served by another instance than the one that took the form; the database
// then holds each link sealed with a key derived from the browser's cookie, which it never sees.

#include "server/database.h"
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
    SignInHandoff(Database& shared, NowFn now, std::chrono::seconds lifetime = std::chrono::seconds(120));

    // Returns the id the browser gets in a cookie.
    std::string put(std::string deepLink);
    std::optional<std::string> take(const std::string& id);

private:
    Database* shared_ = nullptr;
    NowFn now_;
    std::chrono::seconds lifetime_;
    std::mutex mutex_;
    std::map<std::string, std::pair<std::string, WallTime>> links_;
};

}  // namespace fl::server
