#pragma once

#include <string>

namespace fl {

enum class SystemLogLevel { debug, info, notice, error, fault };

// The desktop's own log, for records administrators read with the system's tools.
class SystemLog {
public:
    virtual ~SystemLog() = default;
    virtual void write(const std::string& subsystem, const std::string& category, SystemLogLevel level,
                       const std::string& message) = 0;
};

}  // namespace fl
