#pragma once

#include "ports/process_id.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace fl {

// Facts about this process and the system it runs on.
class ProcessInfo {
public:
    virtual ~ProcessInfo() = default;

    virtual Pid processId() = 0;
    virtual std::uint32_t realUserId() = 0;
    virtual std::map<std::string, std::string> environment() = 0;
    virtual std::vector<std::string> arguments() = 0;
    // The operating system's human-readable version ("Version 14.6 (Build ...)", "Debian 12 ...").
    virtual std::string operatingSystemVersion() = 0;
    // The name of the platform family ("macOS", "Linux").
    virtual std::string platformName() = 0;
    // This process's CPU load in percent of one core, capped at 100; nothing when unknown.
    virtual std::optional<double> cpuUsagePercent() = 0;
    virtual std::optional<std::uint64_t> residentMemoryBytes() = 0;

    std::optional<std::string> environmentValue(const std::string& name) {
        auto env = environment();
        auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
    }
};

}  // namespace fl
