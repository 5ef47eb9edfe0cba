#pragma once

#include "ports/port_error.h"
#include "ports/process_id.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace fl {

// Signals the core sends or watches; each port maps them to its own numbers.
enum class ProcessSignal { terminate, kill, interrupt, hangup, user1 };

// How a child ended: its exit code, or the number of the signal that ended it (SIGTERM is 15
// on every platform we target).
struct ProcessExit {
    enum class Reason { exit, uncaughtSignal };
    Reason reason = Reason::exit;
    int status = 0;
    friend bool operator==(const ProcessExit&, const ProcessExit&) = default;
};

enum class StdioMode { inherit, pipe, null };

struct LaunchRequest {
    std::filesystem::path executable{};
    std::vector<std::string> arguments{};  // without the program name
    // The child's whole environment; nothing inherits this process's environment.
    std::optional<std::map<std::string, std::string>> environment{};
    std::optional<std::filesystem::path> workingDirectory{};
    StdioMode standardInput = StdioMode::inherit;
    StdioMode standardOutput = StdioMode::inherit;
    StdioMode standardError = StdioMode::inherit;
};

// A started child. Pipe calls block the calling thread: run them off the main thread.
class ChildProcess {
public:
    virtual ~ChildProcess() = default;

    virtual Pid pid() const = 0;
    virtual bool isRunning() = 0;
    // Nothing while it runs.
    virtual std::optional<ProcessExit> exitStatus() = 0;
    // False when the signal could not be sent (the process is gone).
    virtual bool sendSignal(ProcessSignal signal) = 0;

    // Reads what the child wrote to its piped standard output: waits until some bytes arrive;
    // 0 at end of file; -1 on error or when output is not piped.
    virtual std::ptrdiff_t readOutput(std::span<std::uint8_t> buffer) = 0;
    // Writes to its piped standard input; -1 on error.
    virtual std::ptrdiff_t writeInput(std::span<const std::uint8_t> bytes) = 0;
    // Closes our end of its standard input (the child then reads end of file).
    virtual void closeInput() = 0;
};

using LaunchResult = std::variant<std::shared_ptr<ChildProcess>, PortError>;

class ProcessLauncher {
public:
    virtual ~ProcessLauncher() = default;

    // Starts the child. `onExit` runs once, on the main executor given to the port, after the
    // child ended (not when launching fails).
    virtual LaunchResult launch(const LaunchRequest& request, std::function<void(const ProcessExit&)> onExit) = 0;
};

}  // namespace fl
