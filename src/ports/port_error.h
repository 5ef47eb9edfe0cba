#pragma once

#include <string>

namespace fl {

// A platform failure as the callers print and report it: where it came from, its number and
// the platform's own words for it.
struct PortError {
    std::string domain{};
    long long code = 0;
    std::string description{};

    friend bool operator==(const PortError&, const PortError&) = default;
};

}  // namespace fl
