#pragma once

// Accepts connections for the HTTP server and hands a request thread only a request that is ready
// to be served: its TLS handshake done, its whole header block received and, for a small body
// (every route a client may call without signing in), its whole body too. Handshakes, headers and
// small bodies are read here, in one poll loop, against a deadline kept by the clock: a client that
// sends a byte now and then holds no thread and is cut off when its time is up, however its bytes
// arrive. A thread then serves the connection's requests for as long as the next one is already
// complete, and gives the connection back to this loop otherwise.
//
// Larger bodies (signed-in uploads) are read by the request thread under a whole-request deadline
// and a minimum transfer rate, both checked by the clock while the thread waits.
//
// It also caps connections per client address and in total; connections in their TLS handshake
// count like any other.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace fl::server {

struct ConnectionLimits {
    // Generous: an office behind one address runs many agents, and a waiting connection costs
    // only a descriptor and its received bytes (it holds no thread).
    std::size_t perAddress = 256;
    std::size_t total = 1024;
    // Time a client has for its TLS handshake, headers and small body, and the longest a
    // connection idles between requests.
    std::chrono::milliseconds headerTimeout{10'000};
    std::size_t maxHeaderBytes = 32 * 1024;
    // Bodies up to this size are received whole before a thread is involved.
    std::size_t bufferedBody = 16 * 1024;
    // A larger body, read by a request thread: all of the request within this time, and after the
    // grace at least this many bytes a second on average.
    std::chrono::milliseconds requestTime{30'000};
    std::chrono::milliseconds rateGrace{2'000};
    std::size_t minBytesPerSecond = 16 * 1024;
    std::size_t threads = 16;
};

struct GateConnection;

class ConnectionGate {
public:
    ConnectionGate(httplib::Server& server, ConnectionLimits limits);
    ~ConnectionGate();

    // Serve HTTPS with this certificate chain and key (PEM). False, with the reason, when they do
    // not load or do not belong together.
    bool useTls(const std::filesystem::path& certificate, const std::filesystem::path& key, std::string& error);

    // Serves until stop(); the server must be bound (bind_to_port / bind_to_any_port).
    bool run();
    void stop();

    // Called by the server's logger once a request's answer is written, on the thread serving it.
    // `closeAfter` ends the connection then (its body was left unread).
    static void requestFinished(bool closeAfter);
    // True when the request being served on this thread ran out of time or fell below the
    // minimum rate while its body was read.
    static bool currentRequestTooSlow();

    ConnectionGate(const ConnectionGate&) = delete;
    ConnectionGate& operator=(const ConnectionGate&) = delete;

private:
    friend class GateStream;

    void serve(std::unique_ptr<GateConnection> connection);
    void giveBack(std::unique_ptr<GateConnection> connection);
    void close(std::unique_ptr<GateConnection> connection);
    void wake();

    httplib::Server& server_;
    ConnectionLimits limits_;
    void* tls_ = nullptr;  // SSL_CTX, owned
    int wakeFds_[2] = {-1, -1};
    std::atomic<bool> stopping_{false};

    std::mutex mutex_;
    std::vector<std::unique_ptr<GateConnection>> returned_;  // given back by request threads
    std::map<std::string, std::size_t> perAddress_;          // open connections, wherever they are
    std::size_t open_ = 0;
};

// The client's address as text (IPv4-mapped IPv6 addresses shown as IPv4).
std::string peerAddress(int fd, int* port = nullptr);

// Whether the received bytes hold a request that can be served without waiting for the client.
enum class RequestReadiness { waiting, ready, tooLarge };
struct RequestCheck {
    RequestReadiness readiness = RequestReadiness::waiting;
    bool expectsContinue = false;  // complete headers asking for "100 Continue" before the body
};
RequestCheck checkRequest(std::string_view received, std::size_t maxHeaderBytes, std::size_t bufferedBody);

}  // namespace fl::server
