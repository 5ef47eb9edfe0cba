#pragma once

// Slows down password guessing without locking anyone out. Failures are counted per address and
// user name together, per user name and per address; past a free allowance each key admits one
// attempt per delay, the delay doubling with each further failure up to a ceiling (a minute by
// default), so a guesser gets a few attempts a minute while the genuine user waits at most that.
// An attempt is counted before its password is checked, so parallel guesses cannot slip past the
// count, and the counters live in the database, so a restart forgets nothing.

#include "server/database.h"
#include "server/server_clock.h"

#include <chrono>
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
    ThrottleDecision reserve(const std::string& address, const std::string& username);
    // The attempt was right: its name's failures are forgotten, its address's reservation given back.
    void succeeded(const std::string& address, const std::string& username);

private:
    Database& db_;
    NowFn now_;
    ThrottlePolicy policy_;
};

}  // namespace fl::server
