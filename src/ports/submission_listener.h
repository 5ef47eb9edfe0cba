#pragma once

#include "ports/process_id.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace fl {

// The process at the other end of a local socket, as the kernel vouches for it.
struct PeerCredentials {
    Pid pid = 0;
    std::uint32_t uid = 0;
};

// One whole, well-framed message: its kind byte and its payload (not yet validated).
struct ReceivedFrame {
    std::uint8_t kind = 0;
    std::string payload;
    PeerCredentials peer;
};

// The way back to one sender that waits for an answer. Callable from any thread.
class SubmissionReply {
public:
    // The sender's one frame after the final answer, or nothing: it closed, sent something that
    // is not one whole frame, or let the time pass.
    using FollowUp = std::function<void(std::optional<ReceivedFrame> frame)>;

    virtual ~SubmissionReply() = default;
    // Queues one whole frame; `last` closes the connection once it is written.
    virtual void send(std::string frame, bool last) = 0;
    // Queues the final answer and keeps the connection open for one more frame from the sender,
    // for at most `within`; then the connection closes. `then` runs once: on the listener's
    // executor, also when the listener closes first; at once when it was closed already.
    virtual void sendAndAwait(std::string frame, std::chrono::milliseconds within, FollowUp then) = 0;
    // Closes the connection without an answer.
    virtual void close() = 0;
};

// The agent's local socket for submissions from other processes of the same user. Only peers of
// this user get through; a frame must be complete, and within its size bound, in a short time.
// Frames are delivered on the executor the implementation was given.
class SubmissionListener {
public:
    using Handler = std::function<void(ReceivedFrame frame, std::shared_ptr<SubmissionReply> reply)>;
    virtual ~SubmissionListener() = default;
    // Creates the socket (its folder owner-only) and starts serving; false, with nothing
    // listening, when the place is unusable or another instance already serves it.
    virtual bool listen(const std::string& socketPath, Handler handler) = 0;
    // Removes the socket and drops every open connection. Safe twice.
    virtual void close() = 0;
};

}  // namespace fl
