/*
 * An HTTP/1.1 server built on one epoll loop and a pool of worker threads. The loop thread accepts
 * sockets, reads bytes and walks each connection through a phase machine (headers, then a
 * Content-Length body or chunks and trailers) until a request is complete. It then queues a Job,
 * and a worker runs the handler. The worker posts a Done entry and writes to an eventfd so the
 * loop wakes and sends the answer. `mutex` guards only the job queue and the done list; the
 * connection map and every Connection are touched by the loop thread alone. bind must succeed
 * before run, and stop may be called from another thread.
 */
#include "engine/server/http_listener.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace fl::engine {
namespace {

using Clock = std::chrono::steady_clock;

// Size of the stack buffer each recv fills. compact also uses it as the consumed-prefix length
// past which the input buffer is shifted down.
constexpr std::size_t READ_CHUNK = 64 * 1024;
// Requests or answers from this size on give their memory back once answered.
constexpr std::size_t RELEASE_AFTER_BYTES = 1u << 20;
// Read at most this much per readiness event, so one fast peer cannot starve the others.
constexpr std::size_t READ_PER_EVENT = 1 << 20;
// Longest chunk-size line taken (hex size plus any extensions). It is also slack in the read cap,
// so a chunk line can follow a full body.
constexpr std::size_t MAX_CHUNK_LINE = 1024;
// Limits both a single trailer line and the sum of all trailer lines; each line counts two extra
// bytes for its line ending.
constexpr std::size_t MAX_TRAILER_BYTES = 16 * 1024;
// After an answer that ends the connection, what the peer still sends is read and dropped for a
// little while, so it reads the answer instead of a reset.
constexpr std::size_t DRAIN_BYTES_AUTHORIZED = 16u << 20;
// Allowance for peers that never passed the gate; a 408 answer drains nothing at all.
constexpr std::size_t DRAIN_BYTES_OTHERS = 64u << 10;
// A draining connection whose deadline passes is closed by expire.
constexpr auto DRAIN_TIME = std::chrono::seconds(2);
// epoll_wait never sleeps longer than this, so the stop flag and deadlines are looked at least
// once a second.
constexpr auto MAX_WAIT = std::chrono::milliseconds(1000);
// Connections accepted per readiness event of the listening socket.
constexpr int ACCEPT_BATCH = 8;

// Statuses not listed still go out with their number, only with the generic reason text "Status".
const char* reasonPhrase(int status) {
    switch (status) {
        case 200: return "OK";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 413: return "Payload Too Large";
        case 415: return "Unsupported Media Type";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 503: return "Service Unavailable";
        case 505: return "HTTP Version Not Supported";
        default: return "Status";
    }
}

// ASCII-only: bytes outside A-Z pass unchanged, so other bytes in header names are compared
// exactly.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Removes a trailing CR as well, so lines ended by CR LF and by a bare LF read the same; a leading
// CR is kept.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// The StopSignal handed to the handler. The loop thread sets it when the peer leaves or the
// connection closes, and the worker polls it; relaxed order is enough for a plain yes/no.
class Flag final : public detect::StopSignal {
public:
    bool stopRequested() const override { return set.load(std::memory_order_relaxed); }
    std::atomic<bool> set{false};
};

// idle waits for the next request; busy means a worker holds it; writing sends the answer;
// draining discards input after a closing answer.
enum class Phase { idle, headers, body, chunkSize, chunkData, chunkEnd, trailers, busy, writing, draining };

// Per-socket state, owned through the connection map and used only on the loop thread.
struct Connection {
    int fd = -1;
    // Fd numbers are reused after close, so a finished job is matched on fd and id together.
    std::uint64_t id = 0;
    Clock::time_point opened;
    Clock::time_point deadline;
    Phase phase = Phase::idle;
    std::string in;
    std::size_t pos = 0;          // first byte of `in` not consumed yet
    std::size_t headerScan = 0;   // where the search for the blank line resumes
    HttpRequest request;
    std::size_t remaining = 0;    // body or chunk bytes still to come
    std::size_t trailerBytes = 0;
    bool keepAlive = true;
    bool authorized = false;      // passed the gate at least once
    // Requests answered so far; checked against maxRequestsPerConnection before a new one starts
    // and when an answer is sent.
    std::size_t served = 0;
    std::string out;      // the answer's head
    std::string outBody;  // and its body
    // Counts head and body as one sequence: values below out.size() fall in the head.
    std::size_t outPos = 0;
    bool closeAfterWrite = false;
    // Bytes a draining connection may still send before it is closed outright.
    std::size_t drainLimit = 0;
    std::size_t drained = 0;
    // Made fresh for each dispatched request and shared with its Job; dropped once the answer is
    // built.
    std::shared_ptr<Flag> gone;
    // Set when the peer hangs up while a worker has its request; finishJobs then closes instead of
    // answering.
    bool peerGone = false;
    // The epoll mask last set, so setInterest can skip unchanged masks.
    std::uint32_t interest = 0;
};

// Everything a worker needs. fd and id let the loop find the connection again, and `gone` lets the
// handler stop early.
struct Job {
    int fd;
    std::uint64_t id;
    HttpRequest request;
    std::shared_ptr<Flag> gone;
};

struct Done {
    int fd;
    std::uint64_t id;
    HttpResponse response;
};

}  // namespace

// Linear search that expects a lowercase name, since parseHead stores names lowercased; with
// duplicate names the first one wins.
std::optional<std::string_view> HttpRequest::header(std::string_view lowerName) const {
    for (const auto& [name, value] : headers) {
        if (name == lowerName) return std::string_view(value);
    }
    return std::nullopt;
}

// Shared by the loop thread and the workers, which reach it through a reference captured in run.
struct HttpListener::State {
    ListenerLimits limits;
    Gate gate;
    Handler handler;
    ErrorBody errorBody;
    int listenFd = -1;
    int epollFd = -1;
    int wakeFd = -1;
    std::atomic<bool> stopping{false};
    // Keyed by socket fd, which is also what epoll reports in data.fd.
    std::unordered_map<int, std::unique_ptr<Connection>> connections;
    std::uint64_t nextId = 1;

    std::mutex mutex;
    std::condition_variable jobReady;
    std::deque<Job> jobs;
    std::vector<Done> done;
    std::vector<std::thread> workers;

    // Adds to the eventfd counter so a blocked epoll_wait returns; run reads the counter back to
    // zero.
    void wake() {
        const std::uint64_t one = 1;
        (void)!::write(wakeFd, &one, sizeof one);
    }

    // Waits for work or for stop. Once stopping is set, the worker returns even if jobs are still
    // queued, and those jobs are not run.
    void workerLoop() {
        for (;;) {
            Job job;
            {
                std::unique_lock lock(mutex);
                jobReady.wait(lock, [&] { return stopping.load() || !jobs.empty(); });
                if (stopping.load()) return;
                job = std::move(jobs.front());
                jobs.pop_front();
            }
            HttpResponse response;
            try {
                // The handler runs outside the lock. Any exception becomes a 500 that does not
                // itself ask to close the connection.
                response = handler(job.request, *job.gone);
            } catch (...) {
                response = {500, errorBody(500, "internal error"), false};
            }
            // Freed before the answer is handed over, so that it is free when the loop trims.
            job.request = HttpRequest();
            {
                std::lock_guard lock(mutex);
                // The loop picks this up in finishJobs after the wake below.
                done.push_back({job.fd, job.id, std::move(response)});
            }
            wake();
        }
    }

    // Only the MOD call is issued, so the fd must already be in the epoll set.
    void setInterest(Connection& c, std::uint32_t events) {
        if (c.interest == events) return;
        epoll_event ev{};
        ev.events = events;
        ev.data.fd = c.fd;
        ::epoll_ctl(epollFd, EPOLL_CTL_MOD, c.fd, &ev);
        c.interest = events;
    }

    // Sets the stop flag first so a worker still on this connection's request can quit early.
    // Removing the fd from epoll before close keeps the set consistent, and erasing destroys the
    // Connection.
    void closeConnection(int fd) {
        auto it = connections.find(fd);
        if (it == connections.end()) return;
        if (it->second->gone) it->second->gone->set.store(true);
        ::epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr);
        ::close(fd);
        connections.erase(it);
    }

    // Makes room for a new peer: a connection that never showed the token goes first (oldest
    // first), then the one idle longest; one with a request in progress is never dropped.
    bool makeRoom() {
        if (connections.size() < limits.maxConnections) return true;
        Connection* victim = nullptr;
        for (auto& [fd, c] : connections) {
            if (c->phase == Phase::busy || c->phase == Phase::writing) continue;
            // Choice order: an unauthorized connection beats an authorized one, then the smaller
            // `opened` wins. For example, of two authorized peers opened at t=5s and t=9s, the
            // t=5s one is dropped.
            if (!victim || (victim->authorized && !c->authorized) ||
                (victim->authorized == c->authorized && c->opened < victim->opened)) {
                victim = c.get();
            }
        }
        // Every connection is busy or writing: the new peer is turned away.
        if (!victim) return false;
        closeConnection(victim->fd);
        return true;
    }

    // A few at a time: between batches the loop reads what accepted peers sent, so a flood of new
    // connections cannot push out one whose request is already on its way before it is read.
    void acceptSome() {
        // accept4 fails with EAGAIN once the backlog is empty. The listening socket is
        // level-triggered, so peers left after a full batch raise another event.
        for (int i = 0; i < ACCEPT_BATCH; ++i) {
            const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) return;
            // Without room the socket is closed at once and the batch goes on, so the backlog
            // keeps draining.
            if (!makeRoom()) {
                ::close(fd);
                continue;
            }
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            auto c = std::make_unique<Connection>();
            c->fd = fd;
            c->id = nextId++;
            c->opened = Clock::now();
            c->deadline = c->opened + limits.idleTime;
            // EPOLLRDHUP reports the peer's half-close as well as readable data.
            c->interest = EPOLLIN | EPOLLRDHUP;
            epoll_event ev{};
            ev.events = c->interest;
            ev.data.fd = fd;
            if (::epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &ev) != 0) {
                ::close(fd);
                continue;
            }
            connections.emplace(fd, std::move(c));
        }
    }

    // The body is moved, not copied: a large answer is held once.
    void respond(Connection& c, int status, std::string body, bool close) {
        // The head is built here: the type is always JSON, and the length is the moved body's
        // size, taken before the move.
        c.out = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) +
                "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                (close ? "\r\nConnection: close\r\n\r\n" : "\r\nConnection: keep-alive\r\n\r\n");
        c.outBody = std::move(body);
        c.outPos = 0;
        c.closeAfterWrite = close;
        c.phase = Phase::writing;
        c.deadline = Clock::now() + limits.writeTime;
        // Tries to send at once; most small answers finish inside this call.
        flush(c);
    }

    // After a large request or answer, its buffers go back to the system rather than stay with the
    // process for good: what a worker freed sits in its allocator arena until trimmed.
    void releaseMemory(Connection& c) {
        // The input buffer is dropped only when all of it was consumed, so pipelined bytes still
        // waiting are kept; malloc_trim then hands freed heap back from every arena.
        if (c.pos == c.in.size()) {
            c.in.clear();
            c.in.shrink_to_fit();
            c.pos = 0;
            c.headerScan = 0;
        }
        ::malloc_trim(0);
    }

    // An answer the listener gives itself; the connection ends after it.
    void refuse(Connection& c, int status, std::string_view message) {
        // A peer that passed the gate may be mid-way through a large body, so it gets the larger
        // drain allowance.
        c.drainLimit = c.authorized ? DRAIN_BYTES_AUTHORIZED : DRAIN_BYTES_OTHERS;
        respond(c, status, errorBody(status, message), true);
    }

    void flush(Connection& c) {
        const int fd = c.fd;
        // Head then body. MSG_MORE on the head lets the kernel join it with the body into fewer
        // segments; MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE.
        while (c.outPos < c.out.size() + c.outBody.size()) {
            const bool head = c.outPos < c.out.size();
            const std::string& part = head ? c.out : c.outBody;
            const std::size_t at = head ? c.outPos : c.outPos - c.out.size();
            const ssize_t n = ::send(fd, part.data() + at, part.size() - at, MSG_NOSIGNAL | (head ? MSG_MORE : 0));
            if (n > 0) {
                c.outPos += static_cast<std::size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // The socket buffer is full: resume when epoll reports it writable.
                setInterest(c, EPOLLOUT | EPOLLRDHUP);
                return;
            } else {
                closeConnection(fd);
                return;
            }
        }
        // Measured before the buffers are cleared, since clearing loses the sizes.
        const bool large = c.outBody.size() >= RELEASE_AFTER_BYTES || c.in.capacity() >= RELEASE_AFTER_BYTES;
        c.out.clear();
        c.outBody.clear();
        c.outBody.shrink_to_fit();
        if (large) releaseMemory(c);
        if (c.closeAfterWrite) {
            // The answer is out; what the peer still sends is dropped until it closes or time runs out.
            ::shutdown(fd, SHUT_WR);
            c.phase = Phase::draining;
            c.deadline = Clock::now() + DRAIN_TIME;
            // Any pipelined requests still buffered are discarded with the connection.
            c.in.clear();
            c.pos = 0;
            setInterest(c, EPOLLIN | EPOLLRDHUP);
            return;
        }
        c.phase = Phase::idle;
        // Clears the parsed request so the next one starts with empty headers and body.
        c.request = HttpRequest();
        c.deadline = Clock::now() + limits.idleTime;
        setInterest(c, EPOLLIN | EPOLLRDHUP);
        parse(c);  // a pipelined request may be waiting already
    }

    // Reads until the socket is empty, this event's allowance is used up, or the buffer cap is
    // hit. Epoll is level-triggered, so data left behind raises another event.
    void readFrom(Connection& c) {
        const int fd = c.fd;
        char buffer[READ_CHUNK];
        std::size_t total = 0;
        while (total < READ_PER_EVENT) {
            // Never buffer more than one request can need.
            if (c.phase != Phase::draining && c.in.size() - c.pos > limits.maxHeaderBytes + limits.maxBodyBytes + MAX_CHUNK_LINE) break;
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n > 0) {
                total += static_cast<std::size_t>(n);
                // While draining, bytes are only counted; nothing is stored.
                if (c.phase == Phase::draining) {
                    c.drained += static_cast<std::size_t>(n);
                    if (c.drained > c.drainLimit) {
                        closeConnection(fd);
                        return;
                    }
                } else {
                    c.in.append(buffer, static_cast<std::size_t>(n));
                }
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            closeConnection(fd);  // end of stream or error: nothing more can be answered
            return;
        }
        // A draining connection has nothing left to parse.
        if (c.phase != Phase::draining) parse(c);
    }

    // Moves the complete request into the queue and marks the connection busy until finishJobs
    // answers it. The notify comes after the lock is released.
    void dispatch(Connection& c) {
        c.phase = Phase::busy;
        c.gone = std::make_shared<Flag>();
        // While the request runs, only the peer's going away matters.
        setInterest(c, EPOLLRDHUP);
        {
            std::lock_guard lock(mutex);
            jobs.push_back({c.fd, c.id, std::move(c.request), c.gone});
        }
        c.request = HttpRequest();
        jobReady.notify_one();
    }

    // Request line and headers in [begin, end); false after refusing the request.
    bool parseHead(Connection& c, std::string_view head) {
        HttpRequest& r = c.request;
        std::size_t lineEnd = head.find('\n');
        const std::string_view requestLine = trim(head.substr(0, lineEnd));
        const std::size_t sp1 = requestLine.find(' ');
        const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : requestLine.find(' ', sp1 + 1);
        if (sp2 == std::string_view::npos || requestLine.find(' ', sp2 + 1) != std::string_view::npos) {
            refuse(c, 400, "bad request");
            return false;
        }
        r.method = std::string(requestLine.substr(0, sp1));
        const std::string_view target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
        const std::string_view version = requestLine.substr(sp2 + 1);
        if (version != "HTTP/1.1" && version != "HTTP/1.0") {
            // A version such as "HTTP/2.0" gets 505; text not starting with "HTTP/" gets 400.
            refuse(c, version.substr(0, 5) == "HTTP/" ? 505 : 400, "unsupported HTTP version");
            return false;
        }
        if (target.empty() || target[0] != '/') {
            refuse(c, 400, "bad request");
            return false;
        }
        // The query string is cut off; handlers see only the path.
        r.path = std::string(target.substr(0, target.find('?')));
        std::size_t at = lineEnd == std::string_view::npos ? head.size() : lineEnd + 1;
        while (at < head.size()) {
            lineEnd = head.find('\n', at);
            const std::string_view line = trim(head.substr(at, lineEnd == std::string_view::npos ? head.size() - at : lineEnd - at));
            at = lineEnd == std::string_view::npos ? head.size() : lineEnd + 1;
            if (line.empty()) continue;
            const std::size_t colon = line.find(':');
            // A header name must be non-empty and free of spaces and tabs.
            if (colon == std::string_view::npos || colon == 0 || line.substr(0, colon).find_first_of(" \t") != std::string_view::npos) {
                refuse(c, 400, "bad request");
                return false;
            }
            if (r.headers.size() >= limits.maxHeaderCount) {
                refuse(c, 431, "too many headers");
                return false;
            }
            // Names are stored lowercased and values trimmed; repeated headers are all kept, in
            // arrival order.
            r.headers.emplace_back(lower(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
        }
        const auto connection = r.header("connection");
        const std::string connectionValue = connection ? lower(*connection) : std::string();
        // HTTP/1.1 stays open unless the value is exactly "close" after lowering; HTTP/1.0 stays
        // open only on exactly "keep-alive". A list such as "keep-alive, upgrade" matches neither.
        c.keepAlive = version == "HTTP/1.1" ? connectionValue != "close" : connectionValue == "keep-alive";

        // An answer from the gate is a refusal. It goes out with a close and only the small drain
        // allowance, and `authorized` stays as it was.
        if (auto answer = gate(r)) {
            c.drainLimit = DRAIN_BYTES_OTHERS;
            respond(c, answer->status, std::move(answer->body), true);
            return false;
        }
        // Once set it stays set for the connection's life, so later refusals get the larger drain
        // allowance.
        c.authorized = true;
        // Bodies arrive as they are: the engine never inflates what a peer compressed.
        if (const auto encoding = r.header("content-encoding"); encoding && lower(*encoding) != "identity") {
            refuse(c, 415, "content encodings are not accepted");
            return false;
        }
        const auto transfer = r.header("transfer-encoding");
        const auto length = r.header("content-length");
        // Only a bare "chunked" is accepted, and sending Content-Length alongside it is refused.
        if (transfer) {
            if (lower(*transfer) != "chunked") {
                refuse(c, 501, "transfer encoding not supported");
                return false;
            }
            if (length) {
                refuse(c, 400, "bad request");
                return false;
            }
            c.phase = Phase::chunkSize;
        } else {
            // Without Content-Length the body is empty: the phase is still body, with zero bytes
            // to take.
            std::size_t size = 0;
            if (length) {
                const auto* first = length->data();
                const auto* last = first + length->size();
                const auto parsed = std::from_chars(first, last, size);
                // Examples: a value too big for size_t gets 413; an empty value, "-1" or "12abc"
                // gets 400.
                if (length->empty() || parsed.ec == std::errc::result_out_of_range) {
                    if (parsed.ec == std::errc::result_out_of_range) {
                        refuse(c, 413, "request body too large");
                    } else {
                        refuse(c, 400, "bad request");
                    }
                    return false;
                }
                if (parsed.ptr != last || parsed.ec != std::errc()) {
                    refuse(c, 400, "bad request");
                    return false;
                }
            }
            if (size > limits.maxBodyBytes) {
                refuse(c, 413, "request body too large");
                return false;
            }
            c.remaining = size;
            c.phase = Phase::body;
        }
        // A client that waits for leave to send its body (curl does past 1 KiB) gets it now.
        if (const auto expect = r.header("expect"); expect && lower(*expect) == "100-continue" && c.phase == Phase::body &&
                                                    c.remaining > 0) {
            // Sent only for a Content-Length body that is not empty; a chunked body gets no
            // interim answer. A failed send is ignored, and the body timer still runs.
            static constexpr std::string_view CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";
            (void)!::send(c.fd, CONTINUE.data(), CONTINUE.size(), MSG_NOSIGNAL);
        }
        // The bodyTime deadline covers the whole body, across all its chunks.
        c.deadline = Clock::now() + limits.bodyTime;
        return true;
    }

    // A view into `in`; it is invalid once `in` is appended to or erased.
    std::string_view pending(const Connection& c) const { return std::string_view(c.in).substr(c.pos); }

    // A buffer that is fully consumed is simply emptied. Otherwise bytes are shifted down only
    // once more than READ_CHUNK are consumed, which bounds the copying per request; headerScan is
    // moved back by the same amount.
    void compact(Connection& c) {
        if (c.pos == 0) return;
        if (c.pos == c.in.size()) {
            c.in.clear();
            c.pos = 0;
            c.headerScan = 0;
        } else if (c.pos > READ_CHUNK) {
            c.in.erase(0, c.pos);
            c.headerScan -= std::min(c.headerScan, c.pos);
            c.pos = 0;
        }
    }

    // Takes up to `c.remaining` body bytes; true once they are all in.
    bool takeBody(Connection& c) {
        // Takes what is buffered, up to the bytes still owed. For example, 300 owed with 120
        // buffered appends 120 and leaves 180 owed.
        const std::size_t take = std::min(c.remaining, c.in.size() - c.pos);
        c.request.body.append(c.in, c.pos, take);
        c.pos += take;
        c.remaining -= take;
        return c.remaining == 0;
    }

    // One line at c.pos (without its CR LF), or nullopt when it has not arrived yet.
    std::optional<std::string_view> takeLine(Connection& c, std::size_t maxLength, bool& tooLong) {
        const std::string_view rest = pending(c);
        // Looks only at the first maxLength+2 bytes, room for the line and its CR LF. A line is
        // too long once more than maxLength+1 bytes wait with no LF among them.
        const std::size_t nl = rest.substr(0, maxLength + 2).find('\n');
        if (nl == std::string_view::npos) {
            tooLong = rest.size() > maxLength + 1;
            return std::nullopt;
        }
        c.pos += nl + 1;
        return trim(rest.substr(0, nl));
    }

    // Runs phases in turn: a case that advances `break`s and the loop goes on, while one that
    // needs more bytes, refuses or dispatches returns.
    void parse(Connection& c) {
        for (;;) {
            switch (c.phase) {
                case Phase::idle: {
                    // Blank lines between requests are allowed.
                    while (c.pos < c.in.size() && (c.in[c.pos] == '\r' || c.in[c.pos] == '\n')) ++c.pos;
                    compact(c);
                    if (c.pos == c.in.size()) return;
                    // The request limit is checked when a next request begins, so a close comes
                    // before any of its bytes are parsed.
                    if (c.served >= limits.maxRequestsPerConnection) {
                        closeConnection(c.fd);
                        return;
                    }
                    c.phase = Phase::headers;
                    c.headerScan = c.pos;
                    // From here the whole head must arrive within headerTime.
                    c.deadline = Clock::now() + limits.headerTime;
                    break;
                }
                case Phase::headers: {
                    // Finds an LF followed by an optional CR and another LF. In "Host: x\r\n\r\n",
                    // the LF after "x\r" is found, followed by CR LF, so that first LF ends the
                    // head.
                    const std::string_view rest = std::string_view(c.in).substr(c.headerScan);
                    std::size_t blank = std::string_view::npos;
                    for (std::size_t i = rest.find('\n'); i != std::string_view::npos; i = rest.find('\n', i + 1)) {
                        std::size_t j = i + 1;
                        if (j < rest.size() && rest[j] == '\r') ++j;
                        if (j < rest.size() && rest[j] == '\n') {
                            blank = i;
                            break;
                        }
                        // The line after this LF is not yet fully in, so whether it is blank
                        // cannot be told.
                        if (j >= rest.size()) break;
                    }
                    if (blank == std::string_view::npos) {
                        // The cap is on all pending bytes, so a head with no blank line cannot
                        // grow past maxHeaderBytes.
                        if (c.in.size() - c.pos > limits.maxHeaderBytes) {
                            refuse(c, 431, "request header too large");
                            return;
                        }
                        // Resume just before the last line feed seen.
                        const std::size_t lastNl = rest.rfind('\n');
                        // The search goes back onto the last LF, so when more bytes arrive it is
                        // examined again with what follows it.
                        c.headerScan += lastNl == std::string_view::npos ? 0 : lastNl;
                        return;
                    }
                    // Index of the LF that ends the last header line.
                    const std::size_t headEnd = c.headerScan + blank;
                    if (headEnd - c.pos > limits.maxHeaderBytes) {
                        refuse(c, 431, "request header too large");
                        return;
                    }
                    // A copy, not a view: a refusal inside parseHead can clear `in`.
                    const std::string head = c.in.substr(c.pos, headEnd - c.pos);
                    c.pos = headEnd + 1;
                    if (c.pos < c.in.size() && c.in[c.pos] == '\r') ++c.pos;
                    // Steps past that LF, an optional CR and the blank line's LF.
                    ++c.pos;  // the blank line's LF
                    // After a refusal the phase is writing or draining, so parsing stops.
                    if (!parseHead(c, head)) return;
                    break;
                }
                case Phase::body:
                    if (!takeBody(c)) {
                        compact(c);
                        return;
                    }
                    // Bytes of a pipelined request stay in `in` until flush calls parse again
                    // after the answer.
                    dispatch(c);
                    compact(c);
                    return;
                case Phase::chunkSize: {
                    bool tooLong = false;
                    const auto line = takeLine(c, MAX_CHUNK_LINE, tooLong);
                    if (!line) {
                        if (tooLong) refuse(c, 400, "bad chunk");
                        return;
                    }
                    // Chunk extensions after ';' are ignored. For example, "1a;name=v" gives 26
                    // bytes.
                    const std::string_view digits = trim(line->substr(0, line->find(';')));
                    std::size_t size = 0;
                    const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), size, 16);
                    if (digits.empty() || parsed.ptr != digits.data() + digits.size()) {
                        // A hex size too big for size_t is reported as too large, anything else
                        // malformed as a bad chunk.
                        refuse(c, parsed.ec == std::errc::result_out_of_range ? 413 : 400,
                               parsed.ec == std::errc::result_out_of_range ? "request body too large" : "bad chunk");
                        return;
                    }
                    if (size == 0) {
                        c.phase = Phase::trailers;
                        c.trailerBytes = 0;
                    } else if (size > limits.maxBodyBytes - c.request.body.size()) {
                        refuse(c, 413, "request body too large");
                        return;
                    } else {
                        c.remaining = size;
                        c.phase = Phase::chunkData;
                    }
                    break;
                }
                case Phase::chunkData:
                    if (!takeBody(c)) {
                        compact(c);
                        return;
                    }
                    // The CR LF after the chunk data must come next.
                    c.phase = Phase::chunkEnd;
                    break;
                case Phase::chunkEnd: {
                    bool tooLong = false;
                    // A limit of zero means the line must be empty: only "\r\n" or "\n" may follow
                    // the data.
                    const auto line = takeLine(c, 0, tooLong);
                    if (!line) {
                        if (tooLong) refuse(c, 400, "bad chunk");
                        return;
                    }
                    if (!line->empty()) {
                        refuse(c, 400, "bad chunk");
                        return;
                    }
                    c.phase = Phase::chunkSize;
                    break;
                }
                case Phase::trailers: {
                    bool tooLong = false;
                    // Trailer lines are read and dropped; only their size is counted.
                    const auto line = takeLine(c, MAX_TRAILER_BYTES, tooLong);
                    if (!line) {
                        if (tooLong) refuse(c, 431, "request header too large");
                        return;
                    }
                    c.trailerBytes += line->size() + 2;
                    if (c.trailerBytes > MAX_TRAILER_BYTES) {
                        refuse(c, 431, "request header too large");
                        return;
                    }
                    // The empty line after the trailers ends a chunked request.
                    if (line->empty()) {
                        dispatch(c);
                        compact(c);
                        return;
                    }
                    break;
                }
                // These phases take no input through the parser.
                case Phase::busy:
                case Phase::writing:
                case Phase::draining:
                    return;
            }
        }
    }

    // Swaps the list out under the lock so answers are sent without holding it.
    void finishJobs() {
        std::vector<Done> finished;
        {
            std::lock_guard lock(mutex);
            finished.swap(done);
        }
        for (auto& d : finished) {
            auto it = connections.find(d.fd);
            // The connection closed while its job ran, or its fd now belongs to a newer
            // connection: the answer is dropped.
            if (it == connections.end() || it->second->id != d.id) continue;
            Connection& c = *it->second;
            if (c.peerGone) {
                closeConnection(c.fd);
                continue;
            }
            c.gone.reset();
            ++c.served;
            // The connection closes if the request asked, the handler asked, or this answer used
            // up the connection's request allowance.
            const bool close = !c.keepAlive || d.response.close || c.served >= limits.maxRequestsPerConnection;
            // Only authorized peers reach a worker, so they get the larger drain allowance.
            c.drainLimit = DRAIN_BYTES_AUTHORIZED;
            respond(c, d.response.status, std::move(d.response.body), close);
        }
    }

    void onEvent(int fd, std::uint32_t events) {
        auto it = connections.find(fd);
        if (it == connections.end()) return;
        Connection& c = *it->second;
        if (c.phase == Phase::busy) {
            if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
                // The client went away: its request stops at the next check, its answer is dropped.
                // Out of the poll set (a hang-up would be reported on every wait), closed once the worker
                // hands the request back.
                c.peerGone = true;
                c.gone->set.store(true);
                ::epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr);
                c.interest = 0;
            }
            return;
        }
        if (c.phase == Phase::writing) {
            // Any hang-up report, the peer's half-close included, ends the connection before the
            // rest of the answer goes out.
            if (events & (EPOLLHUP | EPOLLERR | EPOLLRDHUP)) {
                closeConnection(fd);
            } else if (events & EPOLLOUT) {
                flush(c);
            }
            return;
        }
        // Every other phase reads, draining included.
        readFrom(c);
    }

    // Busy connections are never expired here. A connection part-way through a request gets a 408
    // with no drain allowance; idle, writing and draining ones are simply closed.
    void expire() {
        const auto now = Clock::now();
        std::vector<int> late;
        for (auto& [fd, c] : connections) {
            if (c->phase != Phase::busy && c->deadline <= now) late.push_back(fd);
        }
        for (int fd : late) {
            Connection& c = *connections.at(fd);
            switch (c.phase) {
                case Phase::headers:
                case Phase::body:
                case Phase::chunkSize:
                case Phase::chunkData:
                case Phase::chunkEnd:
                case Phase::trailers:
                    c.drainLimit = 0;
                    respond(c, 408, errorBody(408, "request timeout"), true);
                    // If the 408 went out in one send, the connection is now draining and is
                    // closed at once; if it is still writing, the writeTime deadline applies next.
                    if (connections.count(fd) && connections.at(fd)->phase == Phase::draining) closeConnection(fd);
                    break;
                default:
                    closeConnection(fd);
            }
        }
    }

    // Sleeps until the earliest deadline of any non-busy connection, at most MAX_WAIT. Example: a
    // deadline 250.4 ms away truncates to 250, and +1 makes 251, so the wake falls after it; past
    // deadlines clamp to 0.
    int waitMs() const {
        auto next = Clock::now() + MAX_WAIT;
        for (const auto& [fd, c] : connections) {
            if (c->phase != Phase::busy) next = std::min(next, c->deadline);
        }
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
        return static_cast<int>(std::clamp<long long>(ms + 1, 0, MAX_WAIT.count()));
    }
};

// Only stores the settings; no socket exists until bind.
HttpListener::HttpListener(ListenerLimits limits, Gate gate, Handler handler, ErrorBody errorBody)
    : state_(std::make_unique<State>()) {
    state_->limits = limits;
    state_->gate = std::move(gate);
    state_->handler = std::move(handler);
    state_->errorBody = std::move(errorBody);
}

// Workers are joined first, so no handler is running when the descriptors are closed.
HttpListener::~HttpListener() {
    stop();
    for (auto& t : state_->workers) {
        if (t.joinable()) t.join();
    }
    for (auto& [fd, c] : state_->connections) ::close(fd);
    if (state_->listenFd >= 0) ::close(state_->listenFd);
    if (state_->epollFd >= 0) ::close(state_->epollFd);
    if (state_->wakeFd >= 0) ::close(state_->wakeFd);
}

// IPv4 only. Port 0 lets the kernel choose, and the chosen port is returned; 0 is returned on any
// failure, and descriptors already opened are left for the destructor to close.
int HttpListener::bind(const std::string& host) {
    State& s = *state_;
    s.listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s.listenFd < 0) return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = 0;
    if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return 0;
    if (::bind(s.listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 0;
    // A backlog of 128 pending connections.
    if (::listen(s.listenFd, 128) != 0) return 0;
    socklen_t len = sizeof addr;
    if (::getsockname(s.listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
    s.epollFd = ::epoll_create1(EPOLL_CLOEXEC);
    s.wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (s.epollFd < 0 || s.wakeFd < 0) return 0;
    // Both are level-triggered for reading: a waiting connection or a non-zero wake counter is
    // reported again until handled.
    for (int fd : {s.listenFd, s.wakeFd}) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        if (::epoll_ctl(s.epollFd, EPOLL_CTL_ADD, fd, &ev) != 0) return 0;
    }
    return ntohs(addr.sin_port);
}

void HttpListener::run() {
    State& s = *state_;
    // The workers start here, not in bind, and capture the State, which the destructor keeps alive
    // until they are joined.
    for (std::size_t i = 0; i < s.limits.workers; ++i) s.workers.emplace_back([&s] { s.workerLoop(); });
    epoll_event events[64];
    while (!s.stopping.load()) {
        const int n = ::epoll_wait(s.epollFd, events, 64, s.waitMs());
        // Any error other than an interrupted wait ends the loop.
        if (n < 0 && errno != EINTR) break;
        for (int i = 0; i < n; ++i) {
            const int fd = events[i].data.fd;
            if (fd == s.listenFd) {
                s.acceptSome();
            } else if (fd == s.wakeFd) {
                // Reading resets the eventfd counter so it stops showing as readable.
                std::uint64_t count;
                (void)!::read(s.wakeFd, &count, sizeof count);
            } else {
                s.onEvent(fd, events[i].events);
            }
        }
        // Both run after every wait, a timeout included, so answers and deadlines are handled even
        // with no socket events.
        s.finishJobs();
        s.expire();
    }
}

// Safe to call from any thread: it sets the flag, wakes idle workers, and breaks the loop out of
// epoll_wait.
void HttpListener::stop() {
    state_->stopping.store(true);
    state_->jobReady.notify_all();
    if (state_->wakeFd >= 0) state_->wake();
}

}  // namespace fl::engine
