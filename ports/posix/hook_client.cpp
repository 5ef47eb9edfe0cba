/*
 * Client side of the agent's submission socket. It opens a non-blocking Unix connection, accepts
 * it only from a peer of the same effective user, sends one encoded submission and reads framed
 * answers until a final verdict, all against steady-clock deadlines. The first pending answer
 * switches the deadline from the first-answer limit to the user's time. Failures before that let
 * the line run; failures after it hold the line. Registration reuses connect and send under a
 * short cap.
 */
#include "posix/hook_client.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace fl::posix {

namespace {

using Clock = std::chrono::steady_clock;
// One byte to a peer that is reading: only a stuck agent takes longer.
constexpr std::chrono::milliseconds OUTCOME_SEND_TIME{1000};

// Owns the descriptor and closes it on scope exit, so every early return in the callers closes the
// connection.
class Socket {
public:
    ~Socket() {
        if (fd >= 0) ::close(fd);
    }
    int fd = -1;
};

// Deadline as poll's timeout: e.g. 2.3 ms left gives 3, a passed deadline gives 0 (poll returns at
// once), and long spans are capped at 2^30 to fit an int.
int remainingMs(Clock::time_point deadline) {
    // Rounded up: poll's milliseconds would otherwise give up a fraction before the deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// True once poll reports any event, errors and hang-ups included, so the following send or recv
// meets them; EINTR retries with the time left recomputed.
bool waitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        const int ready = ::poll(&p, 1, remainingMs(deadline));
        if (ready > 0) return true;
        if (ready == 0) return false;
        if (errno != EINTR) return false;
    }
}

// Connected to the agent's socket, and the agent is of our own user; nothing otherwise.
bool connectTo(Socket& s, const std::string& path, Clock::time_point deadline) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The zeroed address keeps a terminating byte only while the path is shorter than sun_path.
    if (path.empty() || path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.data(), path.size());
    s.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s.fd < 0) return false;
    // Retries every 5 ms until the deadline; any other connect error gives up.
    while (::connect(s.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // A full backlog refuses at once on a Unix socket: try again within the deadline.
        if (errno != EAGAIN && errno != EINTR) return false;
        if (remainingMs(deadline) == 0) return false;
        ::poll(nullptr, 0, 5);
    }
    ucred cred{};
    socklen_t length = sizeof cred;
    // A connection to another effective user yields false, which callers treat as no agent.
    return ::getsockopt(s.fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0 && cred.uid == ::geteuid();
}

bool sendAll(int fd, const std::string& bytes, Clock::time_point deadline) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE.
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            if (!waitFor(fd, POLLOUT, deadline)) return false;
        } else {
            return false;
        }
    }
    return true;
}

enum class ReadResult { frame, closed, timedOut, garbage };

ReadResult readFrame(int fd, relay::FrameReader& reader, Clock::time_point deadline) {
    char buffer[64 * 1024];
    while (reader.state() == relay::FrameReader::State::needMore) {
        if (!waitFor(fd, POLLIN, deadline)) return ReadResult::timedOut;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n == 0) return ReadResult::closed;
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            return ReadResult::closed;
        }
        reader.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
    }
    return reader.state() == relay::FrameReader::State::complete ? ReadResult::frame : ReadResult::garbage;
}

HookResult runs(HookOutcome outcome) { return {relay::Answer{relay::Verdict::run, {}}, outcome}; }
HookResult holds(HookOutcome outcome) { return {relay::Answer{relay::Verdict::hold, {}}, outcome}; }

}  // namespace

HookResult submitToAgent(const HookClientOptions& options, const relay::Submission& submission) {
    const auto decisionDeadline = Clock::now() + options.deadline;
    Socket s;
    if (!connectTo(s, options.socketPath, decisionDeadline)) return runs(HookOutcome::absent);
    // Any send failure is reported as timedOut.
    if (!sendAll(s.fd, relay::encodeSubmission(submission), decisionDeadline)) return runs(HookOutcome::timedOut);

    relay::FrameReader reader;
    // Starts as the first-answer deadline. The first pending answer replaces it once with now plus
    // userTime: pending at 1 s into a 3 s deadline gives 1 s plus ten minutes with the default.
    auto deadline = decisionDeadline;
    bool prompting = false;
    for (;;) {
        const ReadResult read = readFrame(s.fd, reader, deadline);
        if (read != ReadResult::frame) {
            if (prompting) return holds(HookOutcome::abandoned);
            return runs(read == ReadResult::timedOut ? HookOutcome::timedOut : HookOutcome::refused);
        }
        auto [header, payload] = reader.take();
        // A frame of any other kind becomes an unknownKind error and is handled like an
        // undecodable answer.
        const auto decoded =
            header.kind == relay::FrameKind::answer ? relay::decodeAnswer(payload) : relay::FrameError::unknownKind;
        if (const auto* answer = std::get_if<relay::Answer>(&decoded)) {
            if (answer->verdict == relay::Verdict::rewrite && options.onRewrite) {
                // The outcome gets a one-second send limit of its own; sent or not, the rewrite is
                // returned as answered.
                if (const auto outcome = options.onRewrite(*answer)) {
                    (void)sendAll(s.fd, relay::encodeOutcome(*outcome), Clock::now() + OUTCOME_SEND_TIME);
                }
                return {*answer, HookOutcome::answered};
            }
            if (answer->verdict != relay::Verdict::pending) return {*answer, HookOutcome::answered};
            // Later pending frames neither extend the deadline nor call onPending again.
            if (!prompting) {
                prompting = true;
                deadline = Clock::now() + options.userTime;
                if (options.onPending) options.onPending();
            }
            continue;
        }
        if (prompting) return holds(HookOutcome::abandoned);
        return runs(HookOutcome::refused);
    }
}

bool registerWithAgent(const HookClientOptions& options, const relay::Submission& shell) {
    // At most 500 ms, or the caller's deadline when shorter.
    const auto deadline = Clock::now() + std::min(options.deadline, std::chrono::milliseconds(500));
    Socket s;
    if (!connectTo(s, options.socketPath, deadline)) return false;
    return sendAll(s.fd, relay::encodeSubmission(shell, relay::FrameKind::registration), deadline);
}

}  // namespace fl::posix
