#pragma once

#include "ports/process_id.h"

#include <cstdint>
#include <optional>
#include <string>

namespace fl {

// What the system says about one process of the session.
struct ProcessFacts {
    Pid pid = 0;
    Pid parent = 0;
    Pid processGroup = 0;
    // The foreground process group of its controlling terminal; 0 or less without one.
    Pid terminalForegroundGroup = 0;
    std::uint32_t uid = 0;
    // Tells a process from a later one that reuses its id.
    std::uint64_t startTime = 0;
    // The short command name ("bash", "xterm").
    std::string name;
};

// Reads the process table. Cheap enough for the tap thread (no blocking calls).
class ProcessTable {
public:
    virtual ~ProcessTable() = default;
    virtual std::optional<ProcessFacts> facts(Pid pid) = 0;
};

}  // namespace fl
