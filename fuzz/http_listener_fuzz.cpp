// dlp_engine's HTTP listener on arbitrary bytes from a peer with the token (the input says which
// token header it sends): whatever arrives, the listener keeps running, answers only with whole
// HTTP/1.1 responses, and closes when the peer does.

#include "engine/server/detect_service.h"
#include "engine/server/http_listener.h"
#include "fuzz_detector.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

namespace {

const std::string TOKEN(64, 'a');

int listenerPort() {
    static const int port = [] {
        static fl::engine::DetectService service(TOKEN);
        service.setDetector(fl::fuzz::detector().withScorer(nullptr));
        fl::engine::ListenerLimits limits;
        limits.headerTime = std::chrono::milliseconds(200);
        limits.bodyTime = std::chrono::milliseconds(200);
        static fl::engine::HttpListener listener(
            limits,
            [](const fl::engine::HttpRequest& req) -> std::optional<fl::engine::HttpResponse> {
                if (service.authorized(req.header("x-ferrow-token"))) return std::nullopt;
                return fl::engine::HttpResponse{401, R"({"error":"unauthorized"})", false};
            },
            [](const fl::engine::HttpRequest& req, const fl::detect::StopSignal& gone) {
                if (req.path == "/detect") return fl::engine::HttpResponse{200, service.detect(req.body, gone).body, false};
                return fl::engine::HttpResponse{404, R"({"error":"not found"})", false};
            },
            [](int, std::string_view message) { return std::string("{\"error\":\"") + std::string(message) + "\"}"; });
        const int p = listener.bind("127.0.0.1");
        if (p <= 0) std::abort();
        std::thread([] { listener.run(); }).detach();
        return p;
    }();
    return port;
}

// Reads until the peer closes or nothing comes for `idleMs`.
void readFor(int fd, std::string& into, int idleMs) {
    char buffer[65536];
    for (;;) {
        // libFuzzer's own timer signal interrupts calls now and then: that is no end of the answer.
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, idleMs);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        into.append(buffer, static_cast<std::size_t>(n));
    }
}

// A client socket connected to the listener. A refusal is a finding (the listener stopped); a local
// shortage of ports or descriptors, or libFuzzer's timer signal interrupting the call, is the
// harness's own and is tried again.
int connectToListener() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(listenerPort()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int attempt = 0;; ++attempt) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
        const int error = errno;
        if (fd >= 0) ::close(fd);
        const bool local =
            error == EINTR || error == EADDRNOTAVAIL || error == EAGAIN || error == EMFILE || error == ENFILE;
        if (!local || attempt == 100) {
            std::fprintf(stderr, "cannot connect to the listener: %s\n", std::strerror(error));
            std::abort();
        }
        ::usleep(50'000);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string bytes(reinterpret_cast<const char*>(data), size);
    // "@T" stands for the token, so inputs can carry it without the fuzzer guessing 64 characters.
    for (std::size_t at = bytes.find("@T"); at != std::string::npos; at = bytes.find("@T", at + TOKEN.size())) {
        bytes.replace(at, 2, TOKEN);
    }
    const int fd = connectToListener();
    for (std::size_t sent = 0; sent < bytes.size();) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the listener closed early: what it answered is still checked
        sent += static_cast<std::size_t>(n);
    }
    std::string answer;
    readFor(fd, answer, 1);
    ::shutdown(fd, SHUT_WR);
    readFor(fd, answer, 2000);
    // Closed with a reset: everything was read, and a socket left in TIME_WAIT for every input
    // would use up the loopback's ephemeral ports within a long run.
    const linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
    // Whole responses, one after another.
    std::size_t at = 0;
    while (at < answer.size()) {
        if (answer.compare(at, 9, "HTTP/1.1 ") != 0) fl::fuzz::broken("not an HTTP/1.1 response");
        const std::size_t head = answer.find("\r\n\r\n", at);
        if (head == std::string::npos) fl::fuzz::broken("response head cut");
        const std::size_t lengthAt = answer.find("Content-Length: ", at);
        if (lengthAt == std::string::npos || lengthAt > head) {
            if (answer.compare(at, 12, "HTTP/1.1 100") == 0) {
                at = head + 4;
                continue;
            }
            fl::fuzz::broken("response without a length");
        }
        at = head + 4 + std::stoul(answer.substr(lengthAt + 16, 12));
    }
    if (at != answer.size()) fl::fuzz::broken("response body cut");
    return 0;
}
