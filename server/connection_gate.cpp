/*
 * Puts one polling thread in front of httplib's request handling. run accepts connections, counts
 * them per peer address and in total, and finishes TLS handshakes. It reads each request's header
 * and, up to bufferedBody, its body, so waiting clients hold no thread. Only when checkRequest
 * reports a request ready is the connection handed to a worker, which serves it through
 * GateStream: buffered bytes first, reads timed against a request limit and a minimum rate. A
 * worker serves only follow-up requests already complete in the buffer, and returns others through
 * giveBack; mutex_ guards returned_, perAddress_ and open_, which the loop and workers share.
 */
#include "server/connection_gate.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>

namespace fl::server {

using Clock = std::chrono::steady_clock;

// One client connection, passed by unique_ptr between the gate's pending list, a worker's serve
// call and returned_, so one side at a time owns it.
struct GateConnection {
    int fd = -1;
    SSL* ssl = nullptr;
    bool handshaken = false;
    std::string address;
    int port = 0;
    std::string buffer;     // received and not yet consumed, from `start`
    // Bytes before start are consumed; compact erases them so the buffer does not keep growing
    // across keep-alive requests.
    std::size_t start = 0;
    // Set from headerTimeout when the connection enters pending, and checked only by the gate
    // loop, not while a worker serves it.
    Clock::time_point deadline;
    bool peerClosed = false;
    bool wantWrite = false;  // the TLS layer waits for the socket to take bytes
    bool continued = false;  // "100 Continue" sent for the request waiting here
    // Set through requestFinished from handler code; ends serve's keep-alive loop after the
    // current response.
    bool closeAfter = false;

    std::string_view received() const { return std::string_view(buffer).substr(start); }
    void compact() {
        buffer.erase(0, start);
        start = 0;
    }
};

namespace {

// httplib keeps its per-request code in a protected member function and its listening socket in
// a protected member. Naming a member in an explicit template instantiation is allowed whatever
// its access, which lets our own connection loop run its request handling.
template <typename Tag, typename Tag::type Member>
struct Expose {
    friend typename Tag::type exposed(Tag) { return Member; }
};
struct ProcessRequest {
    using type = bool (httplib::Server::*)(httplib::Stream&, bool, bool&, const std::function<void(httplib::Request&)>&);
    friend type exposed(ProcessRequest);
};
struct ListenSocket {
    using type = std::atomic<socket_t> httplib::Server::*;
    friend type exposed(ListenSocket);
};
// These instantiations define the friend functions exposed(ProcessRequest) and
// exposed(ListenSocket), each returning the member pointer it was instantiated with.
template struct Expose<ProcessRequest, &httplib::Server::process_request>;
template struct Expose<ListenSocket, &httplib::Server::svr_sock_>;

std::atomic<socket_t>& listenSocket(httplib::Server& server) { return server.*exposed(ListenSocket{}); }

// serve passes the 1000th request on one connection to httplib as last, which ends the connection
// after it.
constexpr std::size_t KEEP_ALIVE_MAX = 1000;
constexpr auto WRITE_STALL_LIMIT = std::chrono::seconds(5);
// Waits are cut into 200 ms slices so read and write recheck the clock and stopping_ between them.
constexpr int POLL_SLICE_MS = 200;

// The connection this worker thread is serving, so requestFinished and currentRequestTooSlow,
// called from handler code without the stream, can reach it; null outside serve.
thread_local GateConnection* tCurrent = nullptr;
thread_local bool tTooSlow = false;

enum class Io { full, wouldBlock, closed };

// Reads what has arrived, without waiting, until `cap` bytes are held.
Io fill(GateConnection& c, std::size_t cap) {
    // When every byte has been consumed the buffer is simply reset, which avoids moving bytes.
    if (c.start > 0 && c.start == c.buffer.size()) {
        c.buffer.clear();
        c.start = 0;
    }
    char chunk[16 * 1024];
    // Reads in pieces of up to 16 KiB and never past cap: with cap 100 and 30 held, it asks for
    // 70. Returns full at cap, wouldBlock when nothing more is there now, and closed on end of
    // stream or error.
    while (c.received().size() < cap) {
        const auto want = std::min(sizeof chunk, cap - c.received().size());
        if (c.ssl) {
            ERR_clear_error();
            const int n = SSL_read(c.ssl, chunk, static_cast<int>(want));
            if (n > 0) {
                c.buffer.append(chunk, static_cast<std::size_t>(n));
                continue;
            }
            const int e = SSL_get_error(c.ssl, n);
            // Records whether TLS needs the socket writable, so the next poll waits for POLLOUT
            // instead of POLLIN.
            c.wantWrite = e == SSL_ERROR_WANT_WRITE;
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return Io::wouldBlock;
            c.peerClosed = true;
            return Io::closed;
        }
        const auto n = ::recv(c.fd, chunk, want, MSG_DONTWAIT);
        if (n > 0) {
            c.buffer.append(chunk, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Io::wouldBlock;
        c.peerClosed = true;
        return Io::closed;
    }
    return Io::full;
}

// Sends without waiting; for the gate's own short answers.
void sendNow(GateConnection& c, std::string_view bytes) {
    // Before the handshake there is no TLS session to write into, so such answers are not sent;
    // results are ignored because the connection closes or waits right after.
    if (c.ssl) {
        if (c.handshaken) {
            ERR_clear_error();
            SSL_write(c.ssl, bytes.data(), static_cast<int>(bytes.size()));
        }
        return;
    }
    [[maybe_unused]] const auto n = ::send(c.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// Where the chunked body starting at `from` ends, or npos while it is incomplete; `bad` when its
// framing cannot be read (the request thread answers that).
std::size_t chunkedBodyEnd(std::string_view data, std::size_t from, bool& bad) {
    std::size_t pos = from;
    while (true) {
        const auto lineEnd = data.find('\n', pos);
        if (lineEnd == std::string_view::npos) return std::string_view::npos;
        auto line = trim(data.substr(pos, lineEnd - pos));
        // Chunk extensions after ';' are ignored; only the hexadecimal size counts.
        line = line.substr(0, line.find(';'));
        std::size_t size = 0;
        const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), size, 16);
        if (line.empty() || ec != std::errc() || end != line.data() + line.size()) {
            bad = true;
            return std::string_view::npos;
        }
        pos = lineEnd + 1;
        if (size == 0) {
            // Trailers, then an empty line.
            while (true) {
                const auto next = data.find('\n', pos);
                if (next == std::string_view::npos) return std::string_view::npos;
                const bool empty = trim(data.substr(pos, next - pos)).empty();
                pos = next + 1;
                if (empty) return pos;
            }
        }
        // Testing size against data.size() first keeps pos + size from overflowing; the +1
        // requires the line feed after the data to have arrived too.
        if (size > data.size() || pos + size + 1 > data.size()) return std::string_view::npos;
        pos += size;
        if (data[pos] == '\r') ++pos;
        if (pos >= data.size()) return std::string_view::npos;
        if (data[pos] != '\n') {
            bad = true;
            return std::string_view::npos;
        }
        ++pos;
    }
}

}  // namespace

// The header ends at the first empty line, accepted as "\n\n" or "\n\r\n". Returns whether the
// request can be served now, must wait, or has too large a header, and whether the client waits
// for 100 Continue.
RequestCheck checkRequest(std::string_view received, std::size_t maxHeaderBytes, std::size_t bufferedBody) {
    std::size_t headerEnd = std::string_view::npos;
    for (std::size_t i = 0; i + 1 < received.size(); ++i) {
        if (received[i] != '\n') continue;
        if (received[i + 1] == '\n') {
            headerEnd = i + 2;
            break;
        }
        if (i + 2 < received.size() && received[i + 1] == '\r' && received[i + 2] == '\n') {
            headerEnd = i + 3;
            break;
        }
    }
    if (headerEnd == std::string_view::npos) {
        // No blank line yet: too large only once more than maxHeaderBytes bytes have arrived
        // without one.
        return {received.size() > maxHeaderBytes ? RequestReadiness::tooLarge : RequestReadiness::waiting, false};
    }
    if (headerEnd > maxHeaderBytes) return {RequestReadiness::tooLarge, false};

    std::optional<std::size_t> length;
    bool chunked = false;
    bool malformed = false;
    bool expectsContinue = false;
    // Headers are scanned from after the request line; lines without a colon are skipped.
    std::size_t pos = received.find('\n') + 1;  // past the request line
    while (pos < headerEnd) {
        const auto end = received.find('\n', pos);
        const auto line = received.substr(pos, end - pos);
        pos = end + 1;
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const auto name = trim(line.substr(0, colon));
        const auto value = trim(line.substr(colon + 1));
        if (iequals(name, "Transfer-Encoding")) {
            // Any Transfer-Encoding header counts as chunked, whatever its value.
            chunked = true;
        } else if (iequals(name, "Content-Length")) {
            std::size_t n = 0;
            const auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
            if (ec != std::errc() || p != value.data() + value.size()) malformed = true;
            // A later Content-Length replaces an earlier one.
            length = n;
        } else if (iequals(name, "Expect")) {
            expectsContinue = iequals(value, "100-continue");
        }
    }
    // Whatever cannot be framed is the request thread's to refuse.
    if (malformed) return {RequestReadiness::ready, false};
    const auto body = received.size() - headerEnd;
    if (chunked) {
        bool bad = false;
        const auto bodyEnd = chunkedBodyEnd(received, headerEnd, bad);
        // Ready when the chunked body is complete, its framing is unreadable, or bufferedBody
        // bytes are already held; past that point the worker reads the rest straight from the
        // socket.
        if (bad || bodyEnd != std::string_view::npos || body >= bufferedBody) return {RequestReadiness::ready, false};
        return {RequestReadiness::waiting, expectsContinue};
    }
    if (!length || *length == 0) return {RequestReadiness::ready, false};
    // With Content-Length 10 MB and bufferedBody 1 MB the request is ready once 1 MB is held;
    // GateStream::read fetches the remainder.
    if (body >= std::min(*length, bufferedBody)) return {RequestReadiness::ready, false};
    return {RequestReadiness::waiting, expectsContinue};
}

// An IPv4-mapped IPv6 peer is written as dotted IPv4, so the per-address count sees one client
// whichever way it connected. A getpeername failure gives "unknown" and other families give "", so
// such peers share one count.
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

// The request thread's view of a connection: first the bytes the gate already received, then the
// socket, waited for in short slices so that the clock, not the client's next byte, ends a
// request that takes too long or sends its body too slowly.
class GateStream final : public httplib::Stream {
public:
    GateStream(ConnectionGate& gate, GateConnection& c) : gate_(gate), c_(c) {}

    // Called per request, so each keep-alive request gets its own time and rate budget.
    void beginRequest() {
        started_ = Clock::now();
        bytesRead_ = 0;
        tooSlow_ = false;
        tTooSlow = false;
    }
    bool tooSlow() const { return tooSlow_; }
    bool broken() const { return broken_; }

    // Only counts buffered bytes; it does not look at the socket.
    bool is_readable() const override { return !c_.received().empty(); }
    bool is_writable() const override { return !broken_; }

    // Serves buffered bytes first; when none remain it reads more, up to bufferedBody, and waits
    // in slices with the time budget checked between them. Returns 0 at end of stream and -1 when
    // too slow, on stop or on socket failure.
    ssize_t read(char* ptr, size_t size) override {
        while (c_.received().empty()) {
            if (broken_) return -1;
            const auto io = fill(c_, gate_.limits_.bufferedBody);
            // Bytes that arrived with the close are delivered before 0 is reported.
            if (!c_.received().empty()) break;
            if (io == Io::closed) return 0;
            if (!withinTime()) {
                tooSlow_ = true;
                tTooSlow = true;
                return -1;
            }
            // A poll timeout counts as success, so the loop refills and rechecks the clock.
            if (!waitFor(c_.wantWrite ? POLLOUT : POLLIN, POLL_SLICE_MS)) return -1;
        }
        const auto n = std::min(size, c_.received().size());
        std::memcpy(ptr, c_.buffer.data() + c_.start, n);
        c_.start += n;
        bytesRead_ += n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char* ptr, size_t size) override {
        if (broken_) return -1;
        auto stalledSince = Clock::now();
        while (true) {
            if (c_.ssl) {
                ERR_clear_error();
                // SSL_write takes an int length, so at most 1 GiB goes per call; a partial count
                // is returned and httplib writes the rest.
                const int n = SSL_write(c_.ssl, ptr, static_cast<int>(std::min<size_t>(size, 1 << 30)));
                if (n > 0) return n;
                const int e = SSL_get_error(c_.ssl, n);
                if (e != SSL_ERROR_WANT_WRITE && e != SSL_ERROR_WANT_READ) return fail();
                if (!waitFor(e == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN, POLL_SLICE_MS)) return -1;
            } else {
                const auto n = ::send(c_.fd, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0) return n;
                if (n < 0 && errno == EINTR) continue;
                if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return fail();
                if (!waitFor(POLLOUT, POLL_SLICE_MS)) return -1;
            }
            // A client that takes none of the answer for this long is gone.
            if (Clock::now() - stalledSince > WRITE_STALL_LIMIT) return fail();
        }
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        ip = c_.address;
        port = c_.port;
    }
    // Looked up on each call; on failure ip stays empty and port 0.
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        port = 0;
        ip.clear();
        if (::getsockname(c_.fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return;
        char text[INET6_ADDRSTRLEN] = {};
        if (addr.ss_family == AF_INET) {
            const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
            ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
            port = ntohs(a->sin_port);
        } else if (addr.ss_family == AF_INET6) {
            const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
            ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
            port = ntohs(a->sin6_port);
        }
        ip = text;
    }
    socket_t socket() const override { return c_.fd; }

private:
    ssize_t fail() {
        broken_ = true;
        return -1;
    }
    // The whole request within its time, and after the grace at least the minimum rate.
    bool withinTime() const {
        // With a grace of 10 s and a minimum of 500 bytes per second, at 14 s the request must
        // have read 2000 bytes; before the grace ends only requestTime applies.
        const auto elapsed = Clock::now() - started_;
        if (elapsed > gate_.limits_.requestTime) return false;
        const auto rated = elapsed - gate_.limits_.rateGrace;
        if (rated <= Clock::duration::zero()) return true;
        const double seconds = std::chrono::duration<double>(rated).count();
        return static_cast<double>(bytesRead_) >= seconds * static_cast<double>(gate_.limits_.minBytesPerSecond);
    }
    // False when the connection is to end (the server stops, or the socket failed).
    bool waitFor(short events, int ms) {
        if (!gate_.stopping_) {
            pollfd p{c_.fd, static_cast<short>(events | POLLRDHUP), 0};
            const int r = ::poll(&p, 1, ms);
            if (r >= 0 || errno == EINTR) return true;
        }
        broken_ = true;
        return false;
    }

    ConnectionGate& gate_;
    GateConnection& c_;
    Clock::time_point started_ = Clock::now();
    std::size_t bytesRead_ = 0;
    bool tooSlow_ = false;
    bool broken_ = false;
};

ConnectionGate::ConnectionGate(httplib::Server& server, ConnectionLimits limits) : server_(server), limits_(limits) {
    // Non-blocking so wake never blocks a worker and the loop can drain the pipe completely.
    if (::pipe2(wakeFds_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe2 failed");
}

ConnectionGate::~ConnectionGate() {
    ::close(wakeFds_[0]);
    ::close(wakeFds_[1]);
    if (tls_) SSL_CTX_free(static_cast<SSL_CTX*>(tls_));
}

// Requires TLS 1.2 or later and turns off compression and renegotiation. Partial writes let
// GateStream::write return a count, and the moving buffer lets a retried write come from another
// address. The key must match the certificate; on any failure the context in use stays.
bool ConnectionGate::useTls(const std::filesystem::path& certificate, const std::filesystem::path& key,
                            std::string& error) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) {
        error = "cannot create a TLS context";
        return false;
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (SSL_CTX_use_certificate_chain_file(ctx, certificate.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
        error = "cannot load the TLS certificate or key";
        SSL_CTX_free(ctx);
        return false;
    }
    if (tls_) SSL_CTX_free(static_cast<SSL_CTX*>(tls_));
    tls_ = ctx;
    return true;
}

void ConnectionGate::wake() {
    const char byte = 1;
    // One byte makes the loop's poll return; if the pipe is full the write is dropped, but the
    // unread bytes already wake the loop.
    [[maybe_unused]] const auto n = ::write(wakeFds_[1], &byte, 1);
}

void ConnectionGate::stop() {
    stopping_ = true;
    wake();
}

void ConnectionGate::requestFinished(bool closeAfter) {
    // Only ever sets the flag; outside serve tCurrent is null and the call does nothing.
    if (tCurrent && closeAfter) tCurrent->closeAfter = true;
}

bool ConnectionGate::currentRequestTooSlow() { return tTooSlow; }

void ConnectionGate::close(std::unique_ptr<GateConnection> c) {
    if (c->ssl) {
        // SSL_shutdown is sent only over a finished handshake to a peer that has not closed.
        if (c->handshaken && !c->peerClosed) SSL_shutdown(c->ssl);
        SSL_free(c->ssl);
    }
    ::close(c->fd);
    std::lock_guard lock(mutex_);
    // The address entry is erased at zero, so perAddress_ holds only addresses with open
    // connections.
    if (--perAddress_[c->address] == 0) perAddress_.erase(c->address);
    --open_;
}

// Once stopping_ is set the connection is not queued: c stays non-null and is closed here.
// Otherwise it moves into returned_, leaving c null, and the wake byte makes the loop collect it.
void ConnectionGate::giveBack(std::unique_ptr<GateConnection> c) {
    {
        std::lock_guard lock(mutex_);
        if (!stopping_) {
            returned_.push_back(std::move(c));
        }
    }
    if (c) return close(std::move(c));
    wake();
}

void ConnectionGate::serve(std::unique_ptr<GateConnection> c) {
    tCurrent = c.get();
    GateStream stream(*this, *c);
    // Same read limit as the gate loop: a full header, the buffered body and 4096 bytes of slack.
    const auto cap = limits_.maxHeaderBytes + limits_.bufferedBody + 4096;
    const std::function<void(httplib::Request&)> noSetup = [](httplib::Request&) {};
    for (std::size_t served = 1;; ++served) {
        stream.beginRequest();
        bool connectionClosed = false;
        const bool last = served >= KEEP_ALIVE_MAX || stopping_;
        const bool ok = (server_.*exposed(ProcessRequest{}))(stream, last, connectionClosed, noSetup);
        if (!ok || connectionClosed || last || c->closeAfter || stream.broken() || stream.tooSlow()) break;
        // The next request is served on this thread only when it is already complete; anything
        // less goes back to the gate, which waits for it without holding a thread.
        c->compact();
        // Reads without waiting, so only bytes already sent decide whether the next request stays
        // on this thread.
        fill(*c, cap);
        const auto next = checkRequest(c->received(), limits_.maxHeaderBytes, limits_.bufferedBody);
        if (next.readiness == RequestReadiness::ready) continue;
        // The peer is gone and nothing complete is buffered, so there is nothing left to serve.
        if (c->peerClosed) break;
        if (next.readiness == RequestReadiness::tooLarge) {
            sendNow(*c, "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
            break;
        }
        tCurrent = nullptr;
        return giveBack(std::move(c));
    }
    tCurrent = nullptr;
    close(std::move(c));
}

// Returns false when the server has no listening socket. Otherwise polls until stop or a poll
// error, then closes every connection and the listening socket and returns true.
bool ConnectionGate::run() {
    const int listenFd = listenSocket(server_);
    if (listenFd < 0) return false;
    // The library listens with a small backlog: a burst of agents connecting at once overflowed
    // it and lose connections the clients already think are open. Listening again only resizes it.
    ::listen(listenFd, SOMAXCONN);
    // Accept until the backlog is empty, never wait in accept().
    ::fcntl(listenFd, F_SETFL, ::fcntl(listenFd, F_GETFL) | O_NONBLOCK);
    auto workers = std::make_unique<httplib::ThreadPool>(limits_.threads);
    const auto cap = limits_.maxHeaderBytes + limits_.bufferedBody + 4096;
    std::vector<std::unique_ptr<GateConnection>> pending;

    // ThreadPool::enqueue takes a std::function, which must be copyable, so ownership passes as a
    // raw pointer and serve takes it back into a unique_ptr.
    auto handOff = [&](std::unique_ptr<GateConnection> c) {
        auto* raw = c.release();
        workers->enqueue([this, raw] { serve(std::unique_ptr<GateConnection>(raw)); });
    };
    // Moves a waiting connection on as far as its bytes allow. False when it left the list
    // (handed off or closed).
    auto advance = [&](std::unique_ptr<GateConnection>& c) {
        if (c->ssl && !c->handshaken) {
            ERR_clear_error();
            const int r = SSL_accept(c->ssl);
            if (r != 1) {
                const int e = SSL_get_error(c->ssl, r);
                c->wantWrite = e == SSL_ERROR_WANT_WRITE;
                if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return true;
                c->peerClosed = true;
                close(std::move(c));
                return false;
            }
            c->handshaken = true;
            c->wantWrite = false;
        }
        fill(*c, cap);
        // Connections whose handshake is still under way returned above and never reach this
        // check.
        const auto check = checkRequest(c->received(), limits_.maxHeaderBytes, limits_.bufferedBody);
        switch (check.readiness) {
            case RequestReadiness::ready: handOff(std::move(c)); return false;
            case RequestReadiness::tooLarge:
                sendNow(*c, "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\n"
                            "Content-Length: 0\r\n\r\n");
                close(std::move(c));
                return false;
            case RequestReadiness::waiting: break;
        }
        // A request that can no longer be completed.
        if (c->peerClosed || c->received().size() >= cap) {
            close(std::move(c));
            return false;
        }
        // Sent once per request; the flag is cleared when a connection comes back from a worker.
        if (check.expectsContinue && !c->continued) {
            c->continued = true;
            sendNow(*c, "HTTP/1.1 100 Continue\r\n\r\n");
        }
        return true;
    };

    // fds holds the listening socket at 0, the wake pipe at 1 and pending[i] at i + 2; it is
    // rebuilt each turn, so connections added during a turn are polled from the next.
    std::vector<pollfd> fds;
    while (!stopping_) {
        fds.clear();
        fds.push_back({listenFd, POLLIN, 0});
        fds.push_back({wakeFds_[0], POLLIN, 0});
        for (const auto& c : pending) {
            fds.push_back({c->fd, static_cast<short>((c->wantWrite ? POLLOUT : POLLIN) | POLLRDHUP), 0});
        }
        // The 250 ms timeout lets deadlines expire even when no socket has events.
        const int ready = ::poll(fds.data(), fds.size(), 250);
        if (ready < 0 && errno != EINTR) break;
        if (stopping_) break;
        const auto now = Clock::now();

        std::vector<std::unique_ptr<GateConnection>> kept;
        kept.reserve(pending.size());
        for (std::size_t i = 0; i < pending.size(); ++i) {
            auto& c = pending[i];
            const auto revents = fds[i + 2].revents;
            // A connection that advance kept still faces its deadline check below.
            if (revents && !advance(c)) continue;
            if (now >= c->deadline) {
                // Told why, when part of a request arrived. A kept-alive connection with nothing
                // sent on it is closed quietly: a client that reuses it just then would read a 408
                // as the answer to its next request.
                if (!c->received().empty())
                    sendNow(*c, "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
                close(std::move(c));
                continue;
            }
            kept.push_back(std::move(c));
        }
        pending = std::move(kept);

        if (fds[1].revents & POLLIN) {
            char drain[64];
            // Drains every wake byte at once; one pass collects all connections returned so far.
            while (::read(wakeFds_[0], drain, sizeof drain) > 0) {
            }
            std::vector<std::unique_ptr<GateConnection>> back;
            {
                std::lock_guard lock(mutex_);
                back.swap(returned_);
            }
            for (auto& c : back) {
                // Idle between requests: the same time as for a new connection's first request.
                c->deadline = now + limits_.headerTimeout;
                c->continued = false;
                pending.push_back(std::move(c));
            }
        }

        if (fds[0].revents & POLLIN) {
            // Take what the backlog holds, a bounded number per turn.
            for (int k = 0; k < 64; ++k) {
                // Accepted sockets are non-blocking and close-on-exec from the start.
                const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd < 0) break;
                int port = 0;
                const auto address = peerAddress(fd, &port);
                bool admitted = false;
                {
                    std::lock_guard lock(mutex_);
                    auto& count = perAddress_[address];
                    // With perAddress 4 and four connections open from one address, a fifth is
                    // answered 503 and closed; the total limit refuses the same way.
                    if (count < limits_.perAddress && open_ < limits_.total) {
                        ++count;
                        ++open_;
                        admitted = true;
                    } else if (count == 0) {
                        // An entry created by the lookup above for a refused address is removed
                        // again, so refused peers leave no entries.
                        perAddress_.erase(address);
                    }
                }
                if (!admitted) {
                    // Over TLS the client reads this as a failed handshake, which is what it is.
                    constexpr std::string_view busy =
                        "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nRetry-After: 5\r\n"
                        "Content-Length: 0\r\n\r\n";
                    // Written to the raw socket, unencrypted even when TLS is on.
                    [[maybe_unused]] const auto n = ::send(fd, busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                    ::shutdown(fd, SHUT_RDWR);
                    ::close(fd);
                    continue;
                }
                const int one = 1;
                ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                auto c = std::make_unique<GateConnection>();
                c->fd = fd;
                c->address = address;
                c->port = port;
                c->deadline = now + limits_.headerTimeout;
                if (tls_) {
                    c->ssl = SSL_new(static_cast<SSL_CTX*>(tls_));
                    if (!c->ssl) {
                        close(std::move(c));
                        continue;
                    }
                    SSL_set_fd(c->ssl, fd);
                    SSL_set_accept_state(c->ssl);
                }
                pending.push_back(std::move(c));
            }
        }
    }

    // Set again for the case where poll failed, so workers' waitFor calls and giveBack see the
    // stop.
    stopping_ = true;
    for (auto& c : pending) close(std::move(c));
    // Ends the keep-alive loops of the connections still being served: their waits see stopping_.
    workers->shutdown();
    {
        // giveBack closes what arrives after the stop itself; this closes what was queued before
        // it.
        std::vector<std::unique_ptr<GateConnection>> back;
        {
            std::lock_guard lock(mutex_);
            back.swap(returned_);
        }
        for (auto& c : back) close(std::move(c));
    }
    // exchange leaves INVALID_SOCKET in the server, so the server no longer holds the descriptor
    // closed here.
    const auto sock = listenSocket(server_).exchange(INVALID_SOCKET);
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return true;
}

}  // namespace fl::server
