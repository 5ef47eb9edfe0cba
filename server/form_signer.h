#pragma once

// Values the server hands to browsers and checks when they come back (the sign-in form's token,
// the cookie of a browser that signed in before): an HMAC-SHA-256 under a secret that only the
// server knows, so a client can present only values the server made. The secret lives in the
// database, created on first use, so every instance on a shared database makes and checks the same.

#include "server/database.h"
#include "server/server_clock.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace fl::server {

class FormSigner {
public:
    FormSigner(Database& db, NowFn now);
    // For tests: a fixed secret.
    FormSigner(std::string secret, NowFn now);

    // A token for one sign-in form, bound to the browser's form cookie `binding` and to the time it
    // was made: "<issued ms>.<mac>".
    std::string formToken(std::string_view binding) const;
    // True when `token` was made by formToken for this binding less than `maxAge` ago.
    bool checkFormToken(std::string_view token, std::string_view binding, std::chrono::seconds maxAge) const;

    // A cookie value naming a browser that signed in as `username`: "<random id>.<mac>".
    std::string deviceCookie(std::string_view username) const;
    // The random id of a device cookie made for this user, or nullopt.
    std::optional<std::string> checkDeviceCookie(std::string_view value, std::string_view username) const;

private:
    std::string mac(std::string_view purpose, std::string_view message) const;

    std::string secret_;
    NowFn now_;
};

}  // namespace fl::server
