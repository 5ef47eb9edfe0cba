// Attacks on the real ferrowline-server over loopback, at sizes small enough for CI. Each one
// checks the sound outcome (status, connection cut short, other clients still served) and that
// the server's peak memory stays under a ceiling; each prints its figures.
//
// FL_SERVER_UNDER_TEST=<path> runs the same attacks against another build, to compare.

#include "server_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>

namespace fl::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr double RSS_CEILING_MIB = 96;

double peakRssMiB(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return -1;
}

void figure(const std::string& attack, const std::string& text) {
    std::cout << "figure: " << attack << ": " << text << std::endl;
    ::testing::Test::RecordProperty(attack, text);
}

// A client socket that writes whatever we like.
class RawConnection {
public:
    explicit RawConnection(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        timeval tv{2, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }
    ~RawConnection() { ::close(fd_); }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool connected() const { return connected_; }
    // False once the server stopped taking bytes (closed, or not reading for 2 s).
    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    // What the server sent until it closed or `limit` passed.
    std::string receive(std::chrono::milliseconds limit) {
        std::string got;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            char buf[4096];
            const auto n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) {
                closed_ = true;
                break;
            }
            got.append(buf, static_cast<std::size_t>(n));
        }
        return got;
    }
    bool closedByServer() const { return closed_; }
    void finishSending() { ::shutdown(fd_, SHUT_WR); }

private:
    int fd_ = -1;
    bool connected_ = false;
    bool closed_ = false;
};

// An older build under FL_SERVER_UNDER_TEST knows only the options it had: the limits it lacks are dropped.
std::vector<std::string> supported(std::vector<std::string> args) {
    const char* other = std::getenv("FL_SERVER_UNDER_TEST");
    if (!other || !*other) return args;
    std::vector<std::string> kept;
    for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
        if (args[i] == "--threads" || args[i] == "--login-max-failures") kept.insert(kept.end(), {args[i], args[i + 1]});
    }
    return kept;
}

class ServerUnderAttack : public ServerTest {
protected:
    std::vector<std::string> serverArgs() const override {
        return supported({"--threads", "4", "--header-timeout", "2", "--max-connections-per-address", "64"});
    }
    // One request from a well-behaved agent, with its own short time-out.
    int agentRequest() {
        httplib::Client c("127.0.0.1", server->port());
        c.set_connection_timeout(3);
        c.set_read_timeout(3);
        auto res = c.Get("/api/targeting/apps", bearer(token));
        return res ? res->status : -1;
    }
};

TEST_F(ServerUnderAttack, ChunkedBodiesAreCutOffAtTheirRoutesCapWithoutBeingBuffered) {
    struct Case {
        std::string name, path;
        bool withToken;
        std::string status;
    };
    const std::vector<Case> cases{
        {"chunked body without a token", "/api/sync/logs", false, "401"},
        {"chunked refresh past its 1 KiB cap", "/api/auth/refresh-legacy", false, "413"},
        {"chunked body past the incident cap", "/api/sync/logs", true, "413"},
        {"chunked body to a path that takes none", "/api/nothing-here", false, "404"},
    };
    const std::string chunk = std::string("100000\r\n") + std::string(1 << 20, '[') + "\r\n";
    for (const auto& k : cases) {
        RawConnection attacker(server->port());
        ASSERT_TRUE(attacker.connected());
        std::string head = "POST " + k.path + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                           "Transfer-Encoding: chunked\r\n";
        if (k.withToken) head += "Authorization: Bearer " + token + "\r\n";
        attacker.send(head + "\r\n");
        std::size_t mib = 0;
        const auto started = std::chrono::steady_clock::now();
        while (mib < 128 && attacker.send(chunk)) ++mib;
        const auto answer = attacker.receive(20s);
        const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 " + k.status) << k.name << ": " << answer.substr(0, 200);
        EXPECT_LT(mib, 32u) << k.name << ": the server kept reading";
        figure(k.name, std::to_string(mib) + " MiB taken of 128, answer after " + std::to_string(seconds) +
                           " s, peak RSS " + std::to_string(peakRssMiB(server->pid())) + " MiB");
    }
    EXPECT_LT(peakRssMiB(server->pid()), RSS_CEILING_MIB);
    EXPECT_EQ(agentRequest(), 200);
}

TEST_F(ServerUnderAttack, DeeplyNestedJsonIsRefusedBeforeItIsParsed) {
    const std::string body(8 * 1024 * 1024 - 1, '[');
    const auto started = std::chrono::steady_clock::now();
    auto res = post("/api/sync/logs", body, token);
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    const auto peak = peakRssMiB(server->pid());
    figure("8 MiB of '['", "status " + std::to_string(res->status) + " after " + std::to_string(seconds) +
                               " s, peak RSS " + std::to_string(peak) + " MiB");
    EXPECT_LT(peak, RSS_CEILING_MIB);
    EXPECT_EQ(agentRequest(), 200);
}

TEST_F(ServerUnderAttack, SlowClientsNeitherHoldTheWorkersNorStayPastTheHeaderTime) {
    // Four times the worker count, each sending a header line a byte at a time.
    std::vector<std::unique_ptr<RawConnection>> slow;
    for (int i = 0; i < 16; ++i) {
        slow.push_back(std::make_unique<RawConnection>(server->port()));
        ASSERT_TRUE(slow.back()->connected());
        slow.back()->send("GET /api/targeting/apps HTTP/1.1\r\nHost: x\r\n");
    }
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
        while (!stop) {
            for (auto& c : slow) c->send("X");
            std::this_thread::sleep_for(250ms);
        }
    });
    int served = 0;
    for (int i = 0; i < 5; ++i) served += agentRequest() == 200;
    stop = true;
    trickle.join();
    EXPECT_EQ(served, 5) << "agents are served while slow clients trickle";

    // Past the header time each slow client is told so and cut off.
    int cut = 0;
    for (auto& c : slow) {
        const auto answer = c->receive(8s);
        cut += c->closedByServer();
        EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 408") << answer.substr(0, 100);
    }
    EXPECT_EQ(cut, 16);
    figure("16 slow header senders, 4 workers",
           std::to_string(served) + "/5 agent requests served, " + std::to_string(cut) + "/16 cut off, peak RSS " +
               std::to_string(peakRssMiB(server->pid())) + " MiB");
}

class CappedConnections : public ServerUnderAttack {
protected:
    std::vector<std::string> serverArgs() const override {
        return supported({"--threads", "4", "--header-timeout", "30", "--max-connections-per-address", "8"});
    }
};

TEST_F(CappedConnections, OneAddressCannotHoldMoreThanItsShareOfConnections) {
    std::vector<std::unique_ptr<RawConnection>> idle;
    for (int i = 0; i < 8; ++i) idle.push_back(std::make_unique<RawConnection>(server->port()));
    // Let the server take them in before the one too many arrives.
    RawConnection probe(server->port());
    EXPECT_EQ(probe.receive(5s).substr(0, 12), "HTTP/1.1 503");
    EXPECT_TRUE(probe.closedByServer());
    idle.clear();
    bool served = false;
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!served && std::chrono::steady_clock::now() < until) served = agentRequest() == 200;
    EXPECT_TRUE(served) << "closing them frees the address's share";
}

TEST_F(CappedConnections, HeadersThatCanNoLongerBeCompletedAreDroppedAtOnce) {
    // Half a request, then the client's side closed: it can never finish, and its socket stays
    // readable, so waiting for the header time would only spin.
    std::vector<std::unique_ptr<RawConnection>> halfDone;
    for (int i = 0; i < 8; ++i) {
        halfDone.push_back(std::make_unique<RawConnection>(server->port()));
        halfDone.back()->send("GET /api/targeting/apps HTTP/1.1\r\nHost: x\r\n");
        halfDone.back()->finishSending();
    }
    for (auto& c : halfDone) {
        c->receive(5s);
        EXPECT_TRUE(c->closedByServer()) << "well before the 30 s header time";
    }
    EXPECT_EQ(agentRequest(), 200);
}

class GuessedSignIns : public ServerUnderAttack {
protected:
    std::vector<std::string> serverArgs() const override {
        return supported({"--login-max-failures", "10", "--max-connections-per-address", "64"});
    }
};

TEST_F(GuessedSignIns, FiftyParallelGuessesAreEachCountedBeforeTheirCheck) {
    std::atomic<int> checked{0};
    std::atomic<int> slowed{0};
    const auto form = openSignInForm(*server);
    std::mutex otherMutex;
    std::vector<std::string> others;
    std::vector<std::thread> guessers;
    for (int i = 0; i < 50; ++i) {
        guessers.emplace_back([&] {
            auto res = postSignIn(*server, form, "alice", "guess");
            if (res && res->status == 401) ++checked;
            else if (res && res->status == 429) ++slowed;
            else {
                std::lock_guard lock(otherMutex);
                others.push_back(res ? "status " + std::to_string(res->status) : httplib::to_string(res.error()));
            }
        });
    }
    for (auto& g : guessers) g.join();
    figure("50 parallel wrong passwords, allowance 10",
           std::to_string(checked) + " checked, " + std::to_string(slowed) + " told to wait");
    EXPECT_EQ(checked + slowed, 50) << (others.empty() ? std::string() : "first other answer: " + others.front());
    EXPECT_LE(checked.load(), 12) << "the allowance, and what its 1 s and 2 s delays let through";
}

}  // namespace
}  // namespace fl::test
