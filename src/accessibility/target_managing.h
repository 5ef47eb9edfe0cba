#pragma once

#include <string_view>

namespace fl {

// What the event-tap thread may ask of the monitored-application registry.
class TargetManaging {
public:
    virtual ~TargetManaging() = default;
    // `appName` is already normalised and lower-cased. True when the application is listed and
    // enabled.
    virtual bool isMonitored(std::string_view appName) const = 0;
};

}  // namespace fl
