#pragma once

#include "ports/process_launcher.h"
#include "runtime/clock.h"
#include "runtime/task.h"

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace fl {

// Why the engine's first line did not name a port.
class EngineHandshakeError : public std::runtime_error {
public:
    static constexpr std::string_view DOMAIN = "EngineHandshake";
    enum Code { pipeClosed = 1, malformedLine = 2, timedOut = 3 };

    explicit EngineHandshakeError(Code code);
    Code code() const { return code_; }
    std::string_view domain() const { return DOMAIN; }
    std::string description() const { return what(); }

private:
    Code code_;
};

// The port named by a handshake line (without its line feed): a JSON object whose "port" is an
// integer TCP port. Nothing otherwise.
std::optional<int> parseHandshakeLine(std::string_view line);

// Reads the child's first standard-output line on a thread of its own and yields its port.
// Fails with EngineHandshakeError: end of file first (1), a bad line (2), no line within
// `timeout` (3). When the time-out wins, the pending read is abandoned, not waited for; the
// thread ends with the child's output. Cancelling the awaiting task fails it with CancelledError.
Task<int> readHandshake(std::shared_ptr<ChildProcess> child, Duration timeout);

}  // namespace fl
