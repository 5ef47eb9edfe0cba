/*
 * Serves the submission socket: listen prepares an owner-only folder and socket, then one thread
 * runs Server::run, a poll loop over a wake pipe, the listening socket and every connection. Each
 * connection sends one frame, posted with a Reply to the handler on the executor. Reply calls from
 * any thread push Outgoing items under the mutex and write a byte to the wake pipe; the poll
 * thread moves them into the connection's buffer and sends them. A final answer may ask for one
 * follow-up frame, handed to its callback through settle. close stops the thread, settles pending
 * follow-ups with nothing and unlinks the socket if it is still ours.
 */
#include "posix/unix_submission_listener.h"

#include "relay/submission_protocol.h"
#include "runtime/executor.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fl::posix {

namespace {

using Clock = std::chrono::steady_clock;

void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

bool fillAddress(const std::string& path, sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    // The path must fit with room left for the terminating zero that memset already wrote.
    if (path.empty() || path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.data(), path.size());
    return true;
}

// The socket's folder exists, is a real folder of ours and is owner-only afterwards.
bool privateFolder(const std::filesystem::path& folder) {
    // lstat does not follow links, so a symbolic link in the folder's place fails the directory
    // test; a folder of another owner is refused, and one with any mode other than 0700 is set to
    // 0700.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
    if ((st.st_mode & 0777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) return false;
    return true;
}

// Whether someone answers on the socket at `path`.
bool someoneListens(const std::string& path) {
    sockaddr_un address{};
    if (!fillAddress(path, address)) return false;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // A refused connection means the socket file is left over with no one serving it.
    const bool answered = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return answered;
}

}  // namespace

struct UnixSubmissionListener::Server : std::enable_shared_from_this<UnixSubmissionListener::Server> {
    struct Connection {
        int fd = -1;
        PeerCredentials peer;
        relay::FrameReader reader;
        // Once the first frame has gone to the handler, further bytes are accepted only while a
        // follow-up is awaited.
        bool delivered = false;
        // frameTime after accept, answerTime after the first frame, and the follow-up's own limit
        // once one is requested; run closes the connection when it passes.
        Clock::time_point deadline;
        std::string out;
        std::size_t sent = 0;
        bool closeAfterWrite = false;
        // Set once the final answer asked for one more frame: who gets it.
        SubmissionReply::FollowUp followUp;
    };
    struct Outgoing {
        std::uint64_t id = 0;
        std::string frame;
        bool last = false;
        bool closeOnly = false;
        std::chrono::milliseconds within{0};
        SubmissionReply::FollowUp followUp;
    };

    Executor& executor;
    Limits limits;
    Handler handler;
    std::string path;
    ino_t inode = 0;
    int listenFd = -1;
    int wake[2] = {-1, -1};
    std::thread thread;
    std::atomic<bool> stopping{false};

    std::mutex mutex;
    std::vector<Outgoing> outgoing;

    // Owned by the thread.
    std::map<std::uint64_t, Connection> connections;
    std::uint64_t nextId = 1;

    Server(Executor& e, Limits l) : executor(e), limits(l) {}

    void queue(Outgoing item) {
        {
            std::lock_guard lock(mutex);
            outgoing.push_back(std::move(item));
        }
        const char byte = 1;
        // The pipe is non-blocking; if it is full the write fails, but the bytes already in it
        // still wake poll.
        [[maybe_unused]] const auto n = ::write(wake[1], &byte, 1);
    }

    void run();
    void acceptAll();
    void readFrom(std::uint64_t id, Connection& c);
    bool writeTo(Connection& c);
    void takeOutgoing();
    // Hands the follow-up frame, or nothing, to whoever waits for it; at most once.
    void settle(Connection& c, std::optional<ReceivedFrame> frame) {
        if (!c.followUp) return;
        // Moved out and cleared before posting, so a later drop or settle finds nothing to
        // deliver.
        auto then = std::move(c.followUp);
        c.followUp = nullptr;
        executor.post([then = std::move(then), frame = std::move(frame)]() mutable { then(std::move(frame)); });
    }
    void drop(std::uint64_t id) {
        auto it = connections.find(id);
        if (it == connections.end()) return;
        settle(it->second, std::nullopt);
        closeFd(it->second.fd);
        connections.erase(it);
    }
};

namespace {

class Reply : public SubmissionReply {
public:
    Reply(std::weak_ptr<UnixSubmissionListener::Server> server, std::uint64_t id) : server_(std::move(server)), id_(id) {}
    void send(std::string frame, bool last) override {
        // The weak reference turns replies after close into no-ops.
        if (auto s = server_.lock()) s->queue({id_, std::move(frame), last, false, {}, {}});
    }
    void sendAndAwait(std::string frame, std::chrono::milliseconds within, FollowUp then) override {
        if (auto s = server_.lock()) {
            s->queue({id_, std::move(frame), false, false, within, std::move(then)});
        } else {
            then(std::nullopt);  // the listener is gone, and the connection with it
        }
    }
    void close() override {
        if (auto s = server_.lock()) s->queue({id_, {}, true, true, {}, {}});
    }

private:
    std::weak_ptr<UnixSubmissionListener::Server> server_;
    std::uint64_t id_;
};

}  // namespace

void UnixSubmissionListener::Server::run() {
    std::vector<pollfd> fds;
    std::vector<std::uint64_t> ids;
    while (!stopping.load()) {
        fds.clear();
        ids.clear();
        fds.push_back({wake[0], POLLIN, 0});
        // With the table full the listening socket is polled for no events, leaving new peers in
        // the backlog until a slot frees.
        const bool room = connections.size() < limits.maxConnections;
        fds.push_back({listenFd, static_cast<short>(room ? POLLIN : 0), 0});
        auto now = Clock::now();
        auto wait = std::chrono::milliseconds(1000);
        for (auto& [id, c] : connections) {
            short events = POLLIN;
            if (c.sent < c.out.size()) events |= POLLOUT;
            fds.push_back({c.fd, events, 0});
            ids.push_back(id);
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(c.deadline - now);
            // The timeout is the nearest deadline plus 1 ms, kept between 0 and 1000 ms: deadlines
            // 300 ms and 5 s away give a 301 ms wait.
            wait = std::clamp(left + std::chrono::milliseconds(1), std::chrono::milliseconds(0), wait);
        }
        const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(wait.count()));
        // Any poll failure other than EINTR ends the loop and falls through to closing every
        // connection.
        if (ready < 0 && errno != EINTR) break;
        if (stopping.load()) break;
        if (fds[0].revents & POLLIN) {
            char drain[64];
            while (::read(wake[0], drain, sizeof drain) > 0) {
            }
        }
        // Outgoing frames are handled before the snapshot in ids is served, so a listed connection
        // may already be gone; find skips it.
        takeOutgoing();
        for (std::size_t i = 0; i < ids.size(); ++i) {
            auto it = connections.find(ids[i]);
            if (it == connections.end()) continue;
            Connection& c = it->second;
            // Connection entries start at index 2, after the wake pipe and the listening socket.
            const short revents = fds[i + 2].revents;
            if (revents & POLLOUT) {
                if (!writeTo(c)) {
                    drop(ids[i]);
                    continue;
                }
            }
            if (revents & (POLLIN | POLLHUP | POLLERR)) readFrom(ids[i], c);
        }
        // Connections accepted here are not in this round's fds; they join the next poll.
        if (fds[1].revents & POLLIN) acceptAll();
        now = Clock::now();
        for (auto it = connections.begin(); it != connections.end();) {
            // A passed deadline closes the connection and answers any awaited follow-up with
            // nothing.
            if (now >= it->second.deadline) {
                settle(it->second, std::nullopt);
                closeFd(it->second.fd);
                it = connections.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& [id, c] : connections) {
        settle(c, std::nullopt);
        closeFd(c.fd);
    }
    connections.clear();
}

void UnixSubmissionListener::Server::acceptAll() {
    // On the non-blocking socket accept4 fails once the backlog is empty, which ends the loop.
    while (connections.size() < limits.maxConnections) {
        int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        ucred cred{};
        socklen_t length = sizeof cred;
        // A peer whose uid differs from our effective uid is closed without a word.
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || cred.uid != ::geteuid()) {
            ::close(fd);
            continue;
        }
        Connection c;
        c.fd = fd;
        c.peer = PeerCredentials{cred.pid, cred.uid};
        c.deadline = Clock::now() + limits.frameTime;
        connections.emplace(nextId++, std::move(c));
    }
}

void UnixSubmissionListener::Server::readFrom(std::uint64_t id, Connection& c) {
    char buffer[64 * 1024];
    for (;;) {
        // The socket is non-blocking, so this loop drains what has arrived and returns on EAGAIN.
        const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
        if (n == 0) {
            // The sender went away (an interrupted hook): nothing to answer any more.
            drop(id);
            return;
        }
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
            drop(id);
            return;
        }
        // One frame per connection, and one more only when the answer asked for it: anything
        // else is a protocol error.
        if ((c.delivered && !c.followUp) || c.reader.feed(std::string_view(buffer, static_cast<std::size_t>(n))) ==
                               relay::FrameReader::State::failed) {
            drop(id);
            return;
        }
        if (c.reader.state() == relay::FrameReader::State::complete) {
            // More buffered than one header plus the largest payload drops the connection.
            if (c.reader.buffered() > relay::HEADER_SIZE + relay::MAX_PAYLOAD_BYTES) {
                drop(id);
                return;
            }
            auto [header, payload] = c.reader.take();
            // Bytes left after the frame mean the peer sent more than one frame in a row, which is
            // refused.
            if (c.reader.buffered() != 0) {
                drop(id);
                return;
            }
            if (c.delivered) {
                // The follow-up: the connection has served its purpose.
                settle(c, ReceivedFrame{static_cast<std::uint8_t>(header.kind), std::move(payload), c.peer});
                drop(id);
                return;
            }
            c.delivered = true;
            // The connection now lives for answerTime instead of frameTime while the handler
            // works.
            c.deadline = Clock::now() + limits.answerTime;
            ReceivedFrame frame{static_cast<std::uint8_t>(header.kind), std::move(payload), c.peer};
            // The Reply holds the server weakly and names the connection by id, so it does nothing
            // harmful after either is gone.
            auto reply = std::make_shared<Reply>(weak_from_this(), id);
            executor.post([handler = handler, frame = std::move(frame), reply]() mutable {
                handler(std::move(frame), std::move(reply));
            });
        }
    }
}

bool UnixSubmissionListener::Server::writeTo(Connection& c) {
    while (c.sent < c.out.size()) {
        // MSG_NOSIGNAL keeps a vanished peer from raising SIGPIPE; a would-block or EINTR leaves
        // the rest for a later POLLOUT.
        const ssize_t n = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        c.sent += static_cast<std::size_t>(n);
    }
    c.out.clear();
    c.sent = 0;
    // Returns false both on a send error and once a last frame has fully gone out, telling the
    // caller to drop the connection.
    return !c.closeAfterWrite;
}

void UnixSubmissionListener::Server::takeOutgoing() {
    std::vector<Outgoing> items;
    {
        std::lock_guard lock(mutex);
        // Swapping under the lock keeps Reply callers on other threads from waiting while frames
        // are sent.
        items.swap(outgoing);
    }
    for (auto& item : items) {
        auto it = connections.find(item.id);
        if (it == connections.end()) {
            // The sender went away before its answer: it will say nothing more.
            if (item.followUp) executor.post([then = std::move(item.followUp)] { then(std::nullopt); });
            continue;
        }
        Connection& c = it->second;
        if (item.closeOnly) {
            // Nothing left to send means close now; otherwise the close happens once out is
            // drained.
            if (c.sent >= c.out.size()) {
                drop(item.id);
                continue;
            }
            c.closeAfterWrite = true;
            continue;
        }
        c.out += item.frame;
        if (item.last) c.closeAfterWrite = true;
        if (item.followUp) {
            // A second final answer cannot ask again; the first one's wait stands.
            if (c.followUp || c.closeAfterWrite) {
                executor.post([then = std::move(item.followUp)] { then(std::nullopt); });
            } else {
                c.followUp = std::move(item.followUp);
                c.deadline = Clock::now() + item.within;
            }
        }
        // Sending is tried at once rather than waiting for a POLLOUT round.
        if (!writeTo(c)) drop(item.id);
    }
}

UnixSubmissionListener::UnixSubmissionListener(Executor& executor) : UnixSubmissionListener(executor, Limits{}) {}
UnixSubmissionListener::UnixSubmissionListener(Executor& executor, Limits limits)
    : executor_(executor), limits_(limits) {}
UnixSubmissionListener::~UnixSubmissionListener() { close(); }

bool UnixSubmissionListener::listen(const std::string& socketPath, Handler handler) {
    // A second listen while a server runs is refused.
    if (server_) return false;
    const std::filesystem::path path(socketPath);
    if (!path.is_absolute() || !privateFolder(path.parent_path())) return false;
    sockaddr_un address{};
    if (!fillAddress(socketPath, address)) return false;

    struct stat st {};
    if (::lstat(socketPath.c_str(), &st) == 0) {
        // Never remove what is not a socket, nor a socket someone still serves.
        if (!S_ISSOCK(st.st_mode) || someoneListens(socketPath)) return false;
        ::unlink(socketPath.c_str());
    }

    auto server = std::make_shared<Server>(executor_, limits_);
    server->handler = std::move(handler);
    server->path = socketPath;
    server->listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (server->listenFd < 0) return false;
    // chmod to 0600 before listen narrows the socket file to its owner before any peer can
    // connect.
    if (::bind(server->listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(socketPath.c_str(), 0600) != 0 || ::listen(server->listenFd, 16) != 0 ||
        ::pipe2(server->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        closeFd(server->listenFd);
        closeFd(server->wake[0]);
        closeFd(server->wake[1]);
        ::unlink(socketPath.c_str());
        return false;
    }
    // Recorded for the ownership check in close.
    if (::lstat(socketPath.c_str(), &st) == 0) server->inode = st.st_ino;
    // The thread gets a raw pointer; server_ keeps the Server alive until close has joined the
    // thread.
    server->thread = std::thread([raw = server.get()] { raw->run(); });
    server_ = std::move(server);
    return true;
}

void UnixSubmissionListener::close() {
    if (!server_) return;
    // Moved out first, so a repeated close, or the destructor after close, does nothing.
    auto server = std::move(server_);
    server->stopping.store(true);
    const char byte = 1;
    [[maybe_unused]] const auto n = ::write(server->wake[1], &byte, 1);
    // The stop flag and the wake byte make poll return; run then settles every awaited follow-up
    // with nothing before the join returns.
    if (server->thread.joinable()) server->thread.join();
    // Only our own socket goes: a later instance may have taken the place.
    struct stat st {};
    if (::lstat(server->path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_ino == server->inode)
        ::unlink(server->path.c_str());
    closeFd(server->listenFd);
    closeFd(server->wake[0]);
    closeFd(server->wake[1]);
}

}  // namespace fl::posix
