#pragma once

#include "runtime/executor.h"

#include <string>
#include <vector>

namespace fl {

// The random `state` values this agent put into the sign-in pages it opened. A sign-in link that
// brings one back was requested by us: each value is good once and for LIFETIME.
class SignInStates {
public:
    static constexpr Duration LIFETIME = std::chrono::minutes(10);
    // Sign-in pages opened again and again keep only the newest values.
    static constexpr std::size_t MAX_OUTSTANDING = 8;

    explicit SignInStates(Executor& main) : main_(main) {}

    // A new value (32 hex digits from the system's secure generator).
    std::string issue();
    // `url` with "state=<new value>" added to its query.
    std::string addTo(const std::string& url);
    // True when `state` was issued, has not been used and is not older than LIFETIME; uses it up.
    bool consume(const std::string& state);

private:
    struct Issued {
        std::string value;
        TimePoint at;
    };
    Executor& main_;
    std::vector<Issued> issued_;
};

}  // namespace fl
