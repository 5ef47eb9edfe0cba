#pragma once

#include "ports/process_id.h"

#include <optional>
#include <string>

namespace fl {

// A snapshot of one running application as the workspace reports it.
struct RunningApplication {
    Pid pid = 0;
    std::optional<std::string> localizedName{};
    std::optional<std::string> bundleIdentifier{};
    std::optional<std::string> bundlePath{};
    std::optional<std::string> executablePath{};
    bool isActive = false;  // frontmost at the time of the snapshot

    friend bool operator==(const RunningApplication&, const RunningApplication&) = default;
};

}  // namespace fl
