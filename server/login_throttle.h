#pragma once

// Slows down password guessing without locking the owner out. Failures are counted per client
// (the address, or the browser when it presents the cookie of an earlier sign-in as that user)
// and user name together, per user name and per address; past a free allowance each key admits one
// attempt per delay, the delay doubling with each further failure up to a ceiling (a minute by
// default).
//
// The user name's own count holds back only clients that have failed for that name themselves:
// a client address or browser with no failure of its own is never held back by failures from
// elsewhere, so whoever fills the name's count from many addresses cannot keep its owner out. What
// such a guesser gains is one attempt per fresh address while the name's count is over its
// allowance. A browser that signed in before is held back only by its own failures, also behind an
// address shared with a guesser.
//
// An attempt is counted before its password is checked, so parallel guesses cannot slip past the
// count, and the counters live in the database, so a restart forgets nothing.

#include "server/database.h"
#include "server/server_clock.h"

#include <chrono>
#include <optional>
#include <string>

namespace fl::server {

struct ThrottlePolicy {
    std::size_t maxFailures = 10;            // free failures for one user name from one address
    std::chrono::seconds window{900};        // a key is forgotten this long after its last failure
    std::chrono::seconds maxDelay{60};
};

struct ThrottleDecision {
    bool allowed = true;
    std::chrono::seconds retryAfter{0};
};

class LoginThrottle {
public:
    LoginThrottle(Database& db, NowFn now, ThrottlePolicy policy);

    // Counts an attempt as failed unless succeeded() follows; refuses it while a delay runs.
    // `device`: the id of the browser's signed-in-before cookie, checked for this user name.
    ThrottleDecision reserve(const std::string& address, const std::string& username,
                             const std::optional<std::string>& device = std::nullopt);
    // The attempt was right: its client's failures are forgotten, the reservations on the shared
    // counts given back.
    void succeeded(const std::string& address, const std::string& username,
                   const std::optional<std::string>& device = std::nullopt);

private:
    Database& db_;
    NowFn now_;
    ThrottlePolicy policy_;
};

}  // namespace fl::server
