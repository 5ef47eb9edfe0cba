#include "server/connection_gate.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace fl::server {
namespace {

using Clock = std::chrono::steady_clock;

// httplib serves one accepted socket with a private member function and keeps its listening
// socket in a protected one. Naming a private member in an explicit template instantiation is
// allowed, which lets us run its per-connection code from our own accept loop.
template <typename Tag, typename Tag::type Member>
struct Expose {
    friend typename Tag::type exposed(Tag) { return Member; }
};
struct ProcessSocket {
    using type = bool (httplib::Server::*)(socket_t);
    friend type exposed(ProcessSocket);
};
struct ListenSocket {
    using type = std::atomic<socket_t> httplib::Server::*;
    friend type exposed(ListenSocket);
};
template struct Expose<ProcessSocket, &httplib::Server::process_and_close_socket>;
template struct Expose<ListenSocket, &httplib::Server::svr_sock_>;

std::atomic<socket_t>& listenSocket(httplib::Server& server) { return server.*exposed(ListenSocket{}); }

struct Pending {
    int fd;
    std::string address;
    Clock::time_point deadline;
    std::size_t peeked = 0;
};

enum class Readiness { waiting, ready, refuse, tooLarge };

bool hasHeaderEnd(const char* data, std::size_t n) {
    for (std::size_t i = 0; i + 1 < n; ++i) {
        if (data[i] == '\n' && (data[i + 1] == '\n' || (i + 2 < n && data[i + 1] == '\r' && data[i + 2] == '\n')))
            return true;
    }
    return false;
}

void setLowWater(int fd, int bytes) { ::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes); }

void writeAndClose(int fd, std::string_view response) {
    [[maybe_unused]] const auto n = ::send(fd, response.data(), response.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

}  // namespace

std::string peerAddress(int fd, int* port) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return "unknown";
    char text[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
        ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
        if (port) *port = ntohs(a->sin_port);
    } else if (addr.ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
        if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
            ::inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], text, sizeof text);
        } else {
            ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
        }
        if (port) *port = ntohs(a->sin6_port);
    }
    return text;
}

ConnectionGate::ConnectionGate(httplib::Server& server, ConnectionLimits limits, bool tls)
    : server_(server), limits_(limits), tls_(tls) {
    if (::pipe2(wakeFds_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe2 failed");
}

ConnectionGate::~ConnectionGate() {
    ::close(wakeFds_[0]);
    ::close(wakeFds_[1]);
}

void ConnectionGate::stop() {
    const char byte = 1;
    [[maybe_unused]] const auto n = ::write(wakeFds_[1], &byte, 1);
}

ConnectionGate::Connection* ConnectionGate::findLocked(const std::string& address, int port) {
    for (auto& [id, c] : active_) {
        if (!c.closed && c.port == port && c.address == address) return &c;
    }
    return nullptr;
}

void ConnectionGate::requestStarted(const std::string& address, int port) {
    std::lock_guard lock(mutex_);
    if (auto* c = findLocked(address, port)) c->inRequest = true;
}

void ConnectionGate::requestFinished(const std::string& address, int port, bool closeAfter) {
    std::lock_guard lock(mutex_);
    auto* c = findLocked(address, port);
    if (!c) return;
    c->inRequest = false;
    c->since = Clock::now();
    if (closeAfter) {
        // The answer is written; what is left of the request is not read.
        ::shutdown(c->fd, SHUT_RDWR);
        c->closed = true;
    }
}

void ConnectionGate::expireIdle(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    for (auto& [id, c] : active_) {
        if (!c.closed && !c.inRequest && now - c.since > limits_.headerTimeout) {
            ::shutdown(c.fd, SHUT_RDWR);
            c.closed = true;
        }
    }
}

void ConnectionGate::release(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    auto it = active_.find(id);
    if (it == active_.end()) return;
    if (--perAddress_[it->second.address] == 0) perAddress_.erase(it->second.address);
    --open_;
    active_.erase(it);
}

void ConnectionGate::serveConnection(std::uint64_t id, int fd) {
    (server_.*exposed(ProcessSocket{}))(fd);  // closes fd
    release(id);
}

bool ConnectionGate::run() {
    const int listenFd = listenSocket(server_);
    if (listenFd < 0) return false;
    // The library listens with a small backlog: a burst of agents connecting at once overflowed
    // it and lose connections the clients already think are open. Listening again only resizes it.
    ::listen(listenFd, SOMAXCONN);
    // Accept until the backlog is empty, never wait in accept().
    ::fcntl(listenFd, F_SETFL, ::fcntl(listenFd, F_GETFL) | O_NONBLOCK);
    auto workers = std::make_unique<httplib::ThreadPool>(limits_.threads);
    std::vector<Pending> pending;
    std::vector<char> peekBuffer(limits_.maxHeaderBytes + 1);

    auto dropPending = [&](std::size_t i) {
        {
            std::lock_guard lock(mutex_);
            if (--perAddress_[pending[i].address] == 0) perAddress_.erase(pending[i].address);
            --open_;
        }
        pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
    };
    auto handOff = [&](std::size_t i) {
        const int fd = pending[i].fd;
        setLowWater(fd, 1);
        int port = 0;
        const auto address = peerAddress(fd, &port);
        std::uint64_t id = 0;
        {
            std::lock_guard lock(mutex_);
            id = nextId_++;
            // Its headers are here: it is in a request from now on, however long it waits for a
            // free thread, and must not be closed as idle while it waits.
            active_[id] = Connection{fd, address, port, Clock::now(), true, false};
        }
        pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
        workers->enqueue([this, id, fd] { serveConnection(id, fd); });
    };
    auto readiness = [&](Pending& p, bool peerDoneSending) {
        if (tls_) return Readiness::ready;
        const auto n = ::recv(p.fd, peekBuffer.data(), peekBuffer.size(), MSG_PEEK | MSG_DONTWAIT);
        if (n <= 0) return Readiness::refuse;
        const auto got = static_cast<std::size_t>(n);
        if (hasHeaderEnd(peekBuffer.data(), got)) return Readiness::ready;
        if (got > limits_.maxHeaderBytes) return Readiness::tooLarge;
        // Headers that can no longer be completed (and a socket that would stay readable forever).
        if (peerDoneSending) return Readiness::refuse;
        // Wake again only when more bytes than these have arrived.
        p.peeked = got;
        setLowWater(p.fd, static_cast<int>(got + 1));
        return Readiness::waiting;
    };

    std::vector<pollfd> fds;
    bool running = true;
    while (running) {
        fds.clear();
        fds.push_back({listenFd, POLLIN, 0});
        fds.push_back({wakeFds_[0], POLLIN, 0});
        for (const auto& p : pending) fds.push_back({p.fd, POLLIN | POLLRDHUP, 0});
        const int ready = ::poll(fds.data(), fds.size(), 250);
        if (ready < 0 && errno != EINTR) break;
        const auto now = Clock::now();
        if (fds[1].revents) break;

        // Walk backwards so erasing keeps the indexes of what is left.
        for (std::size_t i = pending.size(); i-- > 0;) {
            const auto revents = fds[i + 2].revents;
            if (revents & (POLLIN | POLLHUP | POLLERR | POLLRDHUP)) {
                switch (readiness(pending[i], (revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0)) {
                    case Readiness::ready: handOff(i); continue;
                    case Readiness::refuse:
                        ::close(pending[i].fd);
                        dropPending(i);
                        continue;
                    case Readiness::tooLarge:
                        writeAndClose(pending[i].fd,
                                      "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\n"
                                      "Content-Length: 0\r\n\r\n");
                        dropPending(i);
                        continue;
                    case Readiness::waiting: break;
                }
            }
            if (now >= pending[i].deadline) {
                writeAndClose(pending[i].fd, "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
                dropPending(i);
            }
        }
        expireIdle(now);

        if (fds[0].revents & POLLIN) {
            // Take what the backlog holds, a bounded number per turn.
            for (int k = 0; k < 64; ++k) {
                const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) break;
                const auto address = peerAddress(fd);
                bool admitted = false;
                {
                    std::lock_guard lock(mutex_);
                    // An fd number handed out again means its previous connection is gone.
                    for (auto& [id, c] : active_) {
                        if (c.fd == fd) c.closed = true;
                    }
                    auto& count = perAddress_[address];
                    if (count < limits_.perAddress && open_ < limits_.total) {
                        ++count;
                        ++open_;
                        admitted = true;
                    } else if (count == 0) {
                        perAddress_.erase(address);
                    }
                }
                if (!admitted) {
                    writeAndClose(fd, "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nRetry-After: 5\r\n"
                                      "Content-Length: 0\r\n\r\n");
                    continue;
                }
                timeval tv{5, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
                ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
                const int one = 1;
                ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                pending.push_back({fd, address, now + limits_.headerTimeout, 0});
            }
        }
    }

    for (const auto& p : pending) ::close(p.fd);
    {
        std::lock_guard lock(mutex_);
        for (auto& [id, c] : active_) {
            if (!c.closed) ::shutdown(c.fd, SHUT_RDWR);
            c.closed = true;
        }
    }
    // Ends the keep-alive loops of the connections still being served.
    const auto sock = listenSocket(server_).exchange(INVALID_SOCKET);
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    workers->shutdown();
    return true;
}

}  // namespace fl::server
