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
#include <functional>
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
    // `from`: the loopback address to connect from (127.0.0.0/8 all reach the server), to play
    // clients on many addresses.
    explicit RawConnection(int port, const char* from = nullptr) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (from) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            ::inet_pton(AF_INET, from, &local.sin_addr);
            ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
        }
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
    // What the server sent until `marker` arrived, it closed, or `limit` passed.
    std::string receiveUntil(std::string_view marker, std::chrono::milliseconds limit) {
        std::string got;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (got.find(marker) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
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
    // The connections of the sign-in before the test may still count for a moment after their
    // client closed them; a connection opened then is refused while one of its fellows, opened
    // once they were released, is taken. So each of the eight proves it was admitted, by being
    // answered, before the one too many arrives; an answered connection stays open, idle, between
    // requests.
    std::vector<std::unique_ptr<RawConnection>> held;
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (held.size() < 8 && std::chrono::steady_clock::now() < until) {
        auto c = std::make_unique<RawConnection>(server->port());
        c->send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
        const auto answer = c->receiveUntil("\"ok\"}", 30s);
        if (answer.starts_with("HTTP/1.1 200") && !c->closedByServer()) held.push_back(std::move(c));
    }
    ASSERT_EQ(held.size(), 8u);
    RawConnection probe(server->port());
    EXPECT_EQ(probe.receive(30s).substr(0, 12), "HTTP/1.1 503");
    EXPECT_TRUE(probe.closedByServer());
    held.clear();
    bool served = false;
    const auto freed = std::chrono::steady_clock::now() + 30s;
    while (!served && std::chrono::steady_clock::now() < freed) served = agentRequest() == 200;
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
            const auto outcome = signInOutcome(res);
            if (outcome == "incorrect") ++checked;
            else if (outcome == "wait") ++slowed;
            else {
                std::lock_guard lock(otherMutex);
                others.push_back(outcome);
            }
        });
    }
    for (auto& g : guessers) g.join();
    figure("50 parallel wrong passwords, allowance 10",
           std::to_string(checked) + " checked, " + std::to_string(slowed) + " told to wait");
    EXPECT_EQ(checked + slowed, 50) << (others.empty() ? std::string() : "first other answer: " + others.front());
    EXPECT_LE(checked.load(), 12) << "the allowance, and what its 1 s and 2 s delays let through";
}


// Attackers that each keep one connection going with a byte now and then, while probes stand for
// agents. Returns once every attacker has been cut off by the server or `cutLimit` passed.
struct TrickleOutcome {
    int probesServed = 0;
    int probes = 0;
    double slowestProbeSeconds = 0;
    int cut = 0;
    double lastCutSeconds = 0;
    std::vector<std::string> answers;  // the start of what each attacker was told
};

TrickleOutcome trickleAttack(int port, int attackers, const std::function<std::string()>& opening,
                             const std::string& trickle, const std::function<int()>& probe, int probes,
                             std::chrono::seconds cutLimit) {
    TrickleOutcome out;
    std::vector<std::unique_ptr<RawConnection>> conns;
    for (int i = 0; i < attackers; ++i) {
        conns.push_back(std::make_unique<RawConnection>(port));
        conns.back()->send(opening());
    }
    const auto started = std::chrono::steady_clock::now();
    std::atomic<bool> stop{false};
    std::vector<std::string> answers(conns.size());
    std::vector<double> cutAt(conns.size(), -1);
    std::mutex m;
    // One thread per attacker: each sends its next byte every 250 ms and notes when it is cut off.
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < conns.size(); ++i) {
        threads.emplace_back([&, i] {
            std::size_t next = 0;
            while (!stop) {
                const auto got = conns[i]->receive(250ms);
                {
                    std::lock_guard lock(m);
                    answers[i] += got;
                }
                if (conns[i]->closedByServer()) {
                    cutAt[i] = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
                    return;
                }
                if (std::chrono::steady_clock::now() - started > cutLimit) return;
                conns[i]->send(trickle.substr(next % trickle.size(), 1));
                ++next;
            }
        });
    }
    std::this_thread::sleep_for(300ms);  // the attackers are in place
    for (int i = 0; i < probes; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        const bool ok = probe() == 200;
        const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        out.probesServed += ok;
        out.slowestProbeSeconds = std::max(out.slowestProbeSeconds, seconds);
    }
    out.probes = probes;
    for (auto& t : threads) t.join();
    stop = true;
    for (std::size_t i = 0; i < conns.size(); ++i) {
        if (cutAt[i] >= 0) {
            ++out.cut;
            out.lastCutSeconds = std::max(out.lastCutSeconds, cutAt[i]);
        }
        out.answers.push_back(answers[i].substr(0, 12));
    }
    return out;
}

std::string describe(const TrickleOutcome& o) {
    return std::to_string(o.probesServed) + "/" + std::to_string(o.probes) + " probes served (slowest " +
           std::to_string(o.slowestProbeSeconds) + " s), " + std::to_string(o.cut) + " attackers cut off, the last after " +
           std::to_string(o.lastCutSeconds) + " s";
}

class SlowClients : public ServerUnderAttack {
protected:
    // Longer than a probe waits, so a slow client that held a thread until the header time shows.
    std::vector<std::string> serverArgs() const override {
        return supported({"--threads", "4", "--header-timeout", "6", "--max-connections-per-address", "64"});
    }
    int healthProbe() {
        httplib::Client c("127.0.0.1", server->port());
        c.set_connection_timeout(3);
        c.set_read_timeout(3);
        auto res = c.Get("/healthz");
        return res ? res->status : -1;
    }
};
TEST_F(SlowClients, TrickledHeadersAndBodiesHoldNoRequestThread) {
    struct Case {
        std::string name;
        std::string opening;
        std::string trickle;
    };
    const std::vector<Case> cases{
        {"sign-in form body, a byte at a time",
         "POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
         "Content-Length: 300\r\n\r\nusername=alice&password=",
         "x"},
        {"token renewal body, a byte at a time",
         "POST /api/auth/refresh-legacy HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
         "Content-Length: 200\r\n\r\n{\"token\":\"",
         "a"},
        {"chunked sign-in body, a byte at a time",
         "POST /api/auth/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", "1\r\nx\r\n"},
        {"a complete request, then the next one a byte at a time",
         "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\nG", "ET /healthz HTTP/1.1\r\nX-Pad: xxxxxxxxxxxxxxxxxxxxxxxx\r\n"},
    };
    for (const auto& k : cases) {
        const auto o = trickleAttack(
            server->port(), 8, [&] { return k.opening; }, k.trickle, [this] { return healthProbe(); }, 5, 20s);
        figure(k.name + ", 8 attackers on 4 threads", describe(o));
        EXPECT_EQ(o.probesServed, 5) << k.name;
        EXPECT_EQ(o.cut, 8) << k.name << ": a trickling client is cut off by the clock";
        for (const auto& a : o.answers) {
            EXPECT_TRUE(a.empty() || a == "HTTP/1.1 408" || a == "HTTP/1.1 200") << k.name << ": " << a;
        }
    }
}

TEST_F(SlowClients, AnUploadBelowTheMinimumRateIsCutOffLongBeforeTheBodyTime) {
    // A signed-in client that sends a little of a large body at once and then almost nothing: the
    // clock ends it, not the arrival of its next byte.
    const std::string head = "POST /api/sync/logs HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                             "Authorization: Bearer " + token + "\r\nContent-Length: 1048576\r\n\r\n[" +
                             std::string(20 * 1024, ' ');
    const auto o = trickleAttack(
        server->port(), 2, [&] { return head; }, " ", [this] { return healthProbe(); }, 3, 40s);
    figure("1 MiB upload stalled after 20 KiB, 2 attackers", describe(o));
    EXPECT_EQ(o.cut, 2);
    EXPECT_LT(o.lastCutSeconds, 20) << "the whole-body time is 30 s; the minimum rate ends it much earlier";
    for (const auto& a : o.answers) EXPECT_EQ(a, "HTTP/1.1 408");
}

// A TLS server with a throw-away certificate.
class SlowTlsClients : public ::testing::Test {
protected:
    void SetUp() override {
        const auto cert = (temp.path() / "cert.pem").string();
        const auto key = (temp.path() / "key.pem").string();
        const auto made =
            runProgram("/usr/bin/openssl",
                       {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                        key, "-out", cert, "-days", "1", "-subj", "/CN=127.0.0.1"},
                       60);
        ASSERT_EQ(made.exitCode, 0) << made.err;
        auto args = supported({"--threads", "4", "--header-timeout", "3", "--max-connections-per-address", "64"});
        args.insert(args.end(), {"--tls-cert", cert, "--tls-key", key});
        server.emplace(temp.path() / "data", args);
    }
    int tlsProbe() {
        httplib::SSLClient c("127.0.0.1", server->port());
        c.enable_server_certificate_verification(false);
        c.set_connection_timeout(3);
        c.set_read_timeout(3);
        auto res = c.Get("/healthz");
        return res ? res->status : -1;
    }
    TempDir temp;
    std::optional<ServerProcess> server;
};

TEST_F(SlowTlsClients, TrickledHandshakesHoldNoRequestThreadAndEndAtTheHeaderTime) {
    // A TLS record header announcing a 512-byte handshake message, then its bytes one by one.
    const std::string hello("\x16\x03\x01\x02\x00", 5);
    const auto o = trickleAttack(
        server->port(), 16, [&] { return hello; }, std::string(1, '\x01'), [this] { return tlsProbe(); }, 5, 20s);
    figure("16 trickled TLS handshakes, 4 threads", describe(o));
    EXPECT_EQ(o.probesServed, 5);
    EXPECT_EQ(o.cut, 16);
    EXPECT_LT(o.lastCutSeconds, 15) << "cut at the 3 s header time, whatever bytes keep arriving";
}

TEST_F(SlowTlsClients, TrickledHeadersAfterAHandshakeHoldNoRequestThread) {
    // Sixteen clients that finish the handshake at once and then send their request a byte at a time.
    std::vector<std::unique_ptr<httplib::SSLClient>> clients;
    std::vector<std::thread> slow;
    std::atomic<int> cut{0};
    for (int i = 0; i < 16; ++i) {
        slow.emplace_back([&] {
            httplib::SSLClient c("127.0.0.1", server->port());
            c.enable_server_certificate_verification(false);
            c.set_read_timeout(20);
            // A header value the server reads a byte at a time: the client's content provider is
            // not involved in headers, so send a body that never completes instead.
            auto res = c.Post(
                "/api/auth/login", 300,
                [](std::size_t, std::size_t, httplib::DataSink& sink) {
                    std::this_thread::sleep_for(250ms);
                    return sink.write("x", 1);
                },
                "application/x-www-form-urlencoded");
            if (!res || res->status == 408) ++cut;
        });
    }
    std::this_thread::sleep_for(500ms);
    int served = 0;
    for (int i = 0; i < 5; ++i) served += tlsProbe() == 200;
    for (auto& t : slow) t.join();
    figure("16 trickled bodies over TLS, 4 threads", std::to_string(served) + "/5 probes served, " +
                                                         std::to_string(cut.load()) + "/16 cut off");
    EXPECT_EQ(served, 5);
    EXPECT_EQ(cut.load(), 16);
}

TEST_F(SlowTlsClients, ConnectionsInTheirHandshakeCountInTheAddressShare) {
    // The server allows 64 connections per address here: 64 handshakes that never finish take
    // the whole share, so the next client from that address is turned away until they are gone.
    std::vector<std::unique_ptr<RawConnection>> stalled;
    for (int i = 0; i < 64; ++i) {
        stalled.push_back(std::make_unique<RawConnection>(server->port()));
        stalled.back()->send(std::string("\x16\x03\x01\x02\x00", 5));
    }
    // The server takes connections in the order they arrived: the 65th is over the share.
    RawConnection probe(server->port());
    const auto refused = probe.receive(30s);
    EXPECT_TRUE(probe.closedByServer());
    EXPECT_EQ(refused.substr(0, 12), "HTTP/1.1 503") << "refused outright, not taken into a handshake";
    stalled.clear();
    bool served = false;
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!served && std::chrono::steady_clock::now() < until) served = tlsProbe() == 200;
    EXPECT_TRUE(served);
}

class WildcardListener : public ServerUnderAttack {
protected:
    std::vector<std::string> serverArgs() const override {
        return {"--listen", "0.0.0.0:0", "--public-url", "https://ferrowline.example.com/"};
    }
};

TEST_F(WildcardListener, LinksComeFromThePublicUrlWhateverHostTheClientNames) {
    auto c = server->client();
    const httplib::Headers forged{{"Host", "evil.example.net"}, {"X-Forwarded-Host", "evil.example.net"}};
    auto feed = c.Get("/ferrowline-updates/latest.json", forged);
    ASSERT_TRUE(feed);
    EXPECT_EQ(feed->status, 200);
    EXPECT_EQ(feed->body.find("evil"), std::string::npos) << feed->body;
    EXPECT_NE(feed->body.find("https://ferrowline.example.com/ferrowline-updates/"), std::string::npos) << feed->body;
}

TEST(WildcardListenerStart, WithoutAPublicUrlTheServerRefusesToStart) {
    TempDir temp;
    for (const char* listen : {"0.0.0.0:0", "[::]:0", "[0:0:0:0:0:0:0:0]:0"}) {
        auto r = runServerCommand({"--data-dir", (temp.path() / "d").string(), "--listen", listen});
        EXPECT_EQ(r.exitCode, 2) << listen;
        EXPECT_NE(r.err.find("--public-url is required"), std::string::npos) << listen << ": " << r.err;
    }
    for (const char* bad : {"ftp://x", "https://user@host", "https://host/?q=1", "https://host/#f", "https://",
                            "https://host/a b"}) {
        auto r = runServerCommand(
            {"--data-dir", (temp.path() / "d").string(), "--listen", "0.0.0.0:0", "--public-url", bad});
        EXPECT_EQ(r.exitCode, 2) << bad;
        EXPECT_NE(r.err.find("--public-url wants"), std::string::npos) << bad << ": " << r.err;
    }
}

// A sign-in form posted from one loopback address; the whole answer (status line and headers).
std::string postSignInFrom(int port, const char* from, const SignInForm& form, const std::string& password,
                           const std::string& extraCookie = "") {
    const std::string body = "username=alice&password=" + password + "&csrf=" + form.csrf + "&state=";
    std::string cookie = form.cookie;
    if (!extraCookie.empty()) cookie += "; " + extraCookie;
    RawConnection c(port, from);
    c.send("POST /api/auth/login HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: "
           "application/x-www-form-urlencoded\r\nCookie: " + cookie + "\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body);
    return c.receive(30s);
}

// "signed-in", or the error code the failed post redirects to the form with.
std::string outcomeOf(const std::string& answer) {
    if (answer.substr(9, 3) != "303") return "status " + answer.substr(9, 3);
    const auto at = answer.find("\r\nLocation: ");
    if (at == std::string::npos) return "no location";
    const auto location = answer.substr(at + 12, answer.find("\r\n", at + 2) - at - 12);
    if (location == "/api/auth/login/complete") return "signed-in";
    const auto error = location.find("error=");
    return error == std::string::npos ? location : location.substr(error + 6, location.find('&', error) - error - 6);
}

// The value of a cookie the answer sets, as "name=value".
std::string cookieSet(const std::string& answer, const std::string& name) {
    const auto at = answer.find("Set-Cookie: " + name + "=");
    if (at == std::string::npos) return {};
    const auto start = at + 12;
    return answer.substr(start, answer.find(';', start) - start);
}

TEST_F(GuessedSignIns, FailuresFromManyAddressesDoNotKeepTheOwnerOut) {
    const int port = server->port();
    // The owner signed in from the office address before: the browser keeps a cookie that says so.
    const auto first = postSignInFrom(port, "127.0.0.3", openSignInForm(*server), "correct%20horse");
    ASSERT_EQ(outcomeOf(first), "signed-in") << first.substr(0, 300);
    const auto device = cookieSet(first, "fl_signin_device");
    ASSERT_FALSE(device.empty()) << first;

    // Guesses from thirty addresses, and many from the office address the guesser shares.
    std::atomic<int> checked{0}, slowed{0};
    std::vector<std::thread> guessers;
    for (int a = 10; a < 40; ++a) {
        guessers.emplace_back([&, a] {
            const auto from = "127.0.0." + std::to_string(a);
            for (int i = 0; i < 4; ++i) {
                const auto outcome = outcomeOf(postSignInFrom(port, from.c_str(), openSignInForm(*server), "guess"));
                checked += outcome == "incorrect";
                slowed += outcome == "wait";
            }
        });
    }
    for (int i = 0; i < 40; ++i) {
        const auto outcome = outcomeOf(postSignInFrom(port, "127.0.0.3", openSignInForm(*server), "guess"));
        checked += outcome == "incorrect";
        slowed += outcome == "wait";
    }
    for (auto& g : guessers) g.join();

    // From an address that never failed, and from the office browser that signed in before.
    const auto clean = outcomeOf(postSignInFrom(port, "127.0.0.2", openSignInForm(*server), "correct%20horse"));
    const auto known = outcomeOf(postSignInFrom(port, "127.0.0.3", openSignInForm(*server), "correct%20horse", device));
    // The office address without that cookie is still held back by its own failures.
    const auto office = outcomeOf(postSignInFrom(port, "127.0.0.3", openSignInForm(*server), "correct%20horse"));
    figure("160 wrong passwords from 31 addresses, allowance 10",
           std::to_string(checked) + " checked, " + std::to_string(slowed) +
               " told to wait; the owner from a clean address: " + clean + ", from a browser that signed in before: " +
               known + ", from the guessed-from address without it: " + office);
    EXPECT_EQ(clean, "signed-in");
    EXPECT_EQ(known, "signed-in");
    EXPECT_EQ(office, "wait");
    EXPECT_GT(slowed.load(), 100) << "the guesser is still slowed";
}

}  // namespace
}  // namespace fl::test
