// The detection client over real loopback sockets when the engine's connection is reset in the
// middle of a /detect exchange: the scan fails open with its telemetry, and the next one works.

#include "detection/entity_scanner.h"
#include "detection/local_internal_client.h"
#include "recording_telemetry_reporter.h"
#include "runtime/async.h"
#include "runtime/curl_http_client.h"
#include "runtime/run_loop.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

namespace fl {
namespace {

constexpr const char* SECRET = "sk_live_4eC39HqLyjWDarjtT1zdp7dc9f2Ab";

// A loopback listener standing in for the engine. The first connection reads the request (up to
// its body) and is then reset, after `partialAnswer` was sent; later ones get a proper answer.
class ResettingEngine {
public:
    explicit ResettingEngine(std::string partialAnswer) : partial_(std::move(partialAnswer)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 8);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~ResettingEngine() {
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        thread_.join();
    }
    int port() const { return port_; }
    int connections() const { return connections_.load(); }

private:
    void serve() {
        for (;;) {
            const int c = ::accept(listener_, nullptr, nullptr);
            if (c < 0) return;
            const int n = ++connections_;
            const std::string request = readRequest(c);
            if (n == 1) {
                if (!partial_.empty()) (void)::send(c, partial_.data(), partial_.size(), MSG_NOSIGNAL);
                // A zero linger turns the close into a reset.
                linger reset{1, 0};
                ::setsockopt(c, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            } else {
                const std::string body = std::string(R"({"status":"found","entities":[{"label":"API_KEY","text":")") +
                                         SECRET + R"(","start":4,"end":)" + std::to_string(4 + std::string(SECRET).size()) +
                                         "}]}";
                const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
                (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
            }
            ::close(c);
        }
    }
    // The head and as much of the body as its Content-Length announces.
    static std::string readRequest(int c) {
        std::string data;
        char buffer[4096];
        for (;;) {
            const auto head = data.find("\r\n\r\n");
            if (head != std::string::npos) {
                const auto at = data.find("Content-Length: ");
                const std::size_t length = at == std::string::npos ? 0 : std::stoul(data.substr(at + 16));
                if (data.size() >= head + 4 + length) return data;
            }
            const ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
            if (n <= 0) return data;
            data.append(buffer, static_cast<std::size_t>(n));
        }
    }

    std::string partial_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<int> connections_{0};
    std::thread thread_;
};

TEST(EngineConnectionReset, AResetMidDetectFailsOpenWithItsTelemetryAndTheNextScanWorks) {
    struct Case {
        const char* name;
        std::string partialAnswer;
    };
    const Case cases[] = {
        {"reset before any answer", ""},
        {"reset in the middle of the answer's head", "HTTP/1.1 200 OK\r\nContent-Ty"},
        {"reset in the middle of the answer's body",
         "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 400\r\n\r\n{\"status\":\"fou"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ResettingEngine engine(c.partialAnswer);
        RunLoopExecutor main;
        CurlHttpClient http;
        LocalInternalClient client(http);
        client.configure(engine.port(), std::string(64, 'a'));
        CapturingConsole console;
        RecordingTelemetryReporter telemetry;
        EntityScanner scanner(client, main, telemetry, console);
        const auto scan = [&](const std::string& text) {
            auto handle = spawn(main, scanner.scan(text));
            EXPECT_TRUE(main.runUntil([&] { return handle.done(); }, std::chrono::seconds(10)));
            return handle.get();
        };

        EXPECT_TRUE(scan(std::string("key ") + SECRET).empty()) << "the submission is let through";
        EXPECT_EQ(console.linesStartingWith("\u26A0\uFE0F [Scanner] Scan failed: ").size(), 1u)
            << ::testing::PrintToString(console.lines());
        ASSERT_TRUE(main.runUntil([&] { return telemetry.reports().size() == 1; }, std::chrono::seconds(5)));
        EXPECT_EQ(telemetry.reports()[0].phase, "Scanner_Sidecar_Request");
        EXPECT_EQ(telemetry.reports()[0].message.rfind("Failed after ", 0), 0u);
        EXPECT_FALSE(telemetry.wasCleared("Scanner_Sidecar_Request"));

        // The broken connection is not reused: the next scan opens a new one and gets its answer.
        const auto found = scan(std::string("key ") + SECRET);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].text, SECRET);
        EXPECT_EQ(engine.connections(), 2);
        EXPECT_TRUE(telemetry.wasCleared("Scanner_Sidecar_Request"));
    }
}

}  // namespace
}  // namespace fl
