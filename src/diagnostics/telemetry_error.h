#pragma once

#include "runtime/clock.h"

#include <nlohmann/json_fwd.hpp>

#include <string>

namespace fl {

// One failure record as the backend receives it.
struct TelemetryError {
    WallTime timestamp;
    std::string phase;
    std::string errorMessage;
    std::string osVersion;
    std::string networkType;
};

// "timestamp" is ISO 8601 UTC; the other keys are snake case.
nlohmann::json toJson(const TelemetryError& record);

}  // namespace fl
