// Full-size attacks on a fresh ferrowline-server over loopback, with the figures they cost it:
// bytes the server took before refusing, time to its answer, peak memory, and whether a normal
// agent request was still served meanwhile. The hostile tests run the same attacks at CI sizes.
//
//   build/bench/server_attacks [--server BINARY]   (another build, to compare)

#include "server_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>

using namespace fl::test;
using Clock = std::chrono::steady_clock;

namespace {

// VmHWM is given in kB, and stod stops reading at " kB", so "VmHWM:   204800 kB" yields 200 MiB.
// An unreadable file or a missing line yields -1.
double peakRssMiB(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return -1;
}

// Returns -1 when the connect fails. The 2 s send timeout makes sendAll fail once the server stops
// reading, rather than block forever.
int connectTo(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return fd;
}

// Loops over partial sends. MSG_NOSIGNAL turns a closed peer into a failed send instead of a
// SIGPIPE, and any error or timeout returns false.
bool sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Polls in 100 ms steps until a CRLF arrives, the peer closes or the deadline passes. It returns
// the text before the first CRLF, all of the text if no CRLF came, or a placeholder if nothing
// arrived.
std::string firstLine(int fd, int seconds) {
    std::string got;
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < deadline && got.find("\r\n") == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[512];
        const auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got.empty() ? "(connection closed, no answer)" : got.substr(0, got.find("\r\n"));
}

// Returns the HTTP status, or -1 when there is no response within the 3 s connect and read limits.
int agentRequest(int port, const std::string& token) {
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(3);
    c.set_read_timeout(3);
    auto res = c.Get("/api/targeting/apps", bearer(token));
    return res ? res->status : -1;
}

// Sends a chunked POST header, adding an Authorization line only when the token is non-empty, then
// 1 MiB chunks until maxMiB have been sent or a send fails. `mib` therefore counts the chunks the
// server accepted before it stopped reading. The terminating zero chunk is never sent, so any
// answer the server gives arrives before the body ends.
void chunked(const ServerProcess& server, const std::string& name, const std::string& path, const std::string& token,
             std::size_t maxMiB) {
    const int fd = connectTo(server.port());
    std::string head = "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n";
    if (!token.empty()) head += "Authorization: Bearer " + token + "\r\n";
    sendAll(fd, head + "\r\n");
    const std::string chunk = std::string("100000\r\n") + std::string(1 << 20, '[') + "\r\n";
    const auto t0 = Clock::now();
    std::size_t mib = 0;
    while (mib < maxMiB && sendAll(fd, chunk)) ++mib;
    const auto answer = firstLine(fd, 30);
    std::printf("%-44s %5zu MiB taken of %zu, %6.2f s, answer \"%s\", peak RSS %.0f MiB\n", name.c_str(), mib, maxMiB,
                std::chrono::duration<double>(Clock::now() - t0).count(), answer.c_str(), peakRssMiB(server.pid()));
    ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; ++i) {
        // The value is exported before any server in this program starts.
        if (std::string(argv[i]) == "--server") ::setenv("FL_SERVER_UNDER_TEST", argv[i + 1], 1);
    }
    ::signal(SIGPIPE, SIG_IGN);
    TempDir temp;
    const auto dir = temp.path() / "data";
    addUser(dir, "alice", "correct horse");
    std::string token;
    {
        // This server is used only to sign in and obtain a token. Each later block starts a fresh
        // server on the same data directory, which ends with its scope, so peak RSS reflects that
        // block alone.
        ServerProcess server(dir);
        token = signIn(server, "alice", "correct horse");
        std::printf("ferrowline-server attacks (one fresh server per attack, 16 request threads)\n");
    }
    {
        ServerProcess server(dir);
        chunked(server, "chunked 1 GiB, no token", "/api/sync/logs", "", 1024);
    }
    {
        ServerProcess server(dir);
        chunked(server, "chunked 1 GiB refresh (cap 1 KiB)", "/api/auth/refresh-legacy", "", 1024);
    }
    {
        ServerProcess server(dir);
        httplib::Client c("127.0.0.1", server.port());
        c.set_read_timeout(300);
        const auto t0 = Clock::now();
        // The body is 8 MiB minus one byte, all '[' characters.
        auto res = c.Post("/api/sync/logs", bearer(token), std::string(8 * 1024 * 1024 - 1, '['), "application/json");
        std::printf("%-44s status %d, %6.2f s, peak RSS %.0f MiB\n", "8 MiB of '[' with a token", res ? res->status : -1,
                    std::chrono::duration<double>(Clock::now() - t0).count(), peakRssMiB(server.pid()));
    }
    {
        ServerProcess server(dir);
        std::vector<int> slow;
        // Each connection sends a request line and Host header without the closing blank line;
        // failed connects are kept as -1 and skipped.
        for (int i = 0; i < 64; ++i) {
            const int fd = connectTo(server.port());
            if (fd >= 0) sendAll(fd, "GET /api/targeting/apps HTTP/1.1\r\nHost: x\r\n");
            slow.push_back(fd);
        }
        std::atomic<bool> stop{false};
        // Sends one more byte per second on every open connection, so each header stays unfinished
        // but keeps moving.
        std::thread trickle([&] {
            while (!stop) {
                for (int fd : slow) {
                    if (fd >= 0) sendAll(fd, "X");
                }
                std::this_thread::sleep_for(std::chrono::seconds(1));
            }
        });
        int served = 0;
        // A request counts as served only when it returns status 200.
        for (int i = 0; i < 10; ++i) served += agentRequest(server.port(), token) == 200;
        // The trickle thread may sleep for up to 1 s before it sees the flag, so the join can wait
        // that long.
        stop = true;
        trickle.join();
        std::printf("%-44s %d/10 agent requests served, peak RSS %.0f MiB\n", "64 slow header senders", served,
                    peakRssMiB(server.pid()));
        for (int fd : slow) ::close(fd);
    }
    return 0;
}
