#pragma once

// Accepts connections for the HTTP server and hands a worker only a connection that is ready to be
// served: a plain-HTTP connection once its whole header block has arrived, a TLS one once its first
// bytes have. Slow or idle clients therefore wait in one poll loop instead of holding the threads
// that serve agents. It also caps connections per client address and in total, and closes a
// connection that sits between requests (or in a request's headers) longer than the header time.

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

namespace fl::server {

struct ConnectionLimits {
    // Generous: an office behind one address runs many agents, and a waiting connection costs
    // only a descriptor (it holds no thread).
    std::size_t perAddress = 256;
    std::size_t total = 1024;
    std::chrono::milliseconds headerTimeout{10'000};
    std::size_t maxHeaderBytes = 32 * 1024;
    std::size_t threads = 16;
};

class ConnectionGate {
public:
    ConnectionGate(httplib::Server& server, ConnectionLimits limits, bool tls);
    ~ConnectionGate();

    // Serves until stop(); the server must be bound (bind_to_port / bind_to_any_port).
    bool run();
    void stop();

    // Called by the server's hooks: a request on this connection is being handled / was answered.
    // `closeAfter` ends the connection once its answer is written (its body was left unread).
    void requestStarted(const std::string& address, int port);
    void requestFinished(const std::string& address, int port, bool closeAfter);

    ConnectionGate(const ConnectionGate&) = delete;
    ConnectionGate& operator=(const ConnectionGate&) = delete;

private:
    struct Connection {
        int fd = -1;
        std::string address;
        int port = 0;
        std::chrono::steady_clock::time_point since;  // accepted, or last answer written
        bool inRequest = false;
        bool closed = false;  // its fd was shut down by us or reused by the kernel
    };

    void serveConnection(std::uint64_t id, int fd);
    void release(std::uint64_t id);
    void expireIdle(std::chrono::steady_clock::time_point now);
    Connection* findLocked(const std::string& address, int port);

    httplib::Server& server_;
    ConnectionLimits limits_;
    bool tls_;
    int wakeFds_[2] = {-1, -1};

    std::mutex mutex_;
    std::uint64_t nextId_ = 1;
    std::unordered_map<std::uint64_t, Connection> active_;  // handed to a worker
    std::map<std::string, std::size_t> perAddress_;          // accepted, waiting or active
    std::size_t open_ = 0;
};

// The client's address as text (IPv4-mapped IPv6 addresses shown as IPv4).
std::string peerAddress(int fd, int* port = nullptr);

}  // namespace fl::server
