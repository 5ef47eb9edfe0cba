// CurlHttpClient against a real HTTP server on 127.0.0.1. This is real I/O, so the tests drive a
// RunLoopExecutor; every wait is bounded and the server's slow handlers are released at tear-down.

#include "runtime/async.h"
#include "runtime/curl_http_client.h"
#include "runtime/run_loop.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

namespace fl {
namespace {

class LocalServer {
public:
    LocalServer() {
        port_ = server.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server.listen_after_bind(); });
    }
    ~LocalServer() {
        release();
        // stop() does nothing before the accept loop runs, and the join would then never end.
        while (!server.is_running()) std::this_thread::yield();
        server.stop();
        thread_.join();
    }

    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

    // Handlers that must answer late park here until release() (or a generous real limit). The
    // test's loop gets an empty item so that its runUntil() looks at parked() again.
    void park() {
        std::unique_lock lock(mutex_);
        ++parked_;
        if (wake) wake->post([] {});
        changed_.notify_all();
        changed_.wait_for(lock, std::chrono::seconds(10), [&] { return released_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    int parked() {
        std::lock_guard lock(mutex_);
        return parked_;
    }

    httplib::Server server;
    Executor* wake = nullptr;

private:
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int parked_ = 0;
    bool released_ = false;
};

// A port nothing listens on: bound once to learn a free number, then closed.
int closedPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

template <typename T>
TaskHandle<T> runToEnd(RunLoopExecutor& loop, Task<T> task, Duration limit = 10s) {
    auto handle = spawn(loop, std::move(task));
    loop.runUntil([&] { return handle.done(); }, limit);
    return handle;
}

TransportErrorKind transportErrorKindOf(const TaskHandle<HttpResponse>& handle) {
    try {
        handle.get();
    } catch (const TransportError& e) {
        return e.kind();
    }
    ADD_FAILURE() << "expected a TransportError";
    return TransportErrorKind::other;
}

class CurlHttpClientTest : public ::testing::Test {
protected:
    void SetUp() override { server.wake = &loop; }
    void TearDown() override {
        // Close the client's kept-alive connections before the server shuts down.
        client.reset();
    }

    HttpRequest request(const std::string& method, const std::string& path) {
        HttpRequest r;
        r.method = method;
        r.url = server.url(path);
        r.timeout = 5s;
        return r;
    }

    RunLoopExecutor loop;  // outlives the server, whose handlers post to it
    LocalServer server;
    std::unique_ptr<CurlHttpClient> client = std::make_unique<CurlHttpClient>();
};

TEST_F(CurlHttpClientTest, EachMethodRoundTripsStatusBodyAndHeadersAndResumesOnTheCallersLoop) {
    auto echo = [](const httplib::Request& req, httplib::Response& res) {
        res.status = req.method == "POST" ? 201 : 200;
        res.set_header("X-Seen-Method", req.method);
        res.set_header("X-Seen-Probe", req.get_header_value("X-Probe"));
        res.set_content("body:" + req.body, "text/plain");
    };
    server.server.Get("/echo", echo).Post("/echo", echo).Delete("/echo", echo);

    struct Case {
        std::string method;
        std::string body;
        int status;
    };
    for (const Case& c : {Case{"GET", "", 200}, Case{"POST", "{\"a\":1}", 201}, Case{"DELETE", "gone", 200}}) {
        SCOPED_TRACE(c.method);
        HttpRequest r = request(c.method, "/echo");
        r.headers = {{"X-Probe", "probe-" + c.method}, {"Content-Type", "application/json"}};
        r.body = c.body;
        std::thread::id resumedOn;
        auto handle = runToEnd(loop, [&]() -> Task<HttpResponse> {
            auto response = co_await client->send(r);
            resumedOn = std::this_thread::get_id();
            co_return response;
        }());
        ASSERT_TRUE(handle.done());
        const HttpResponse& response = handle.get();
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.body, "body:" + c.body);
        EXPECT_EQ(response.headers.at("x-seen-method"), c.method);
        EXPECT_EQ(response.headers.at("x-seen-probe"), "probe-" + c.method);
        EXPECT_EQ(response.headers.at("content-type"), "text/plain");
        EXPECT_EQ(resumedOn, std::this_thread::get_id());
    }
}

TEST_F(CurlHttpClientTest, AnErrorStatusIsAResponseNotATransportError) {
    server.server.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
        res.status = 404;
        res.set_content("nope", "text/plain");
    });
    auto handle = runToEnd(loop, client->send(request("GET", "/missing")));
    ASSERT_TRUE(handle.done());
    EXPECT_EQ(handle.get().status, 404);
    EXPECT_EQ(handle.get().body, "nope");
}

TEST_F(CurlHttpClientTest, AServerThatAnswersTooLateGivesTheTimeoutErrorNearTheRequestedTime) {
    server.server.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
        server.park();
        res.set_content("late", "text/plain");
    });
    HttpRequest r = request("GET", "/slow");
    r.timeout = 300ms;
    auto started = MonoClock::now();
    auto handle = runToEnd(loop, client->send(r));
    auto took = MonoClock::now() - started;
    ASSERT_TRUE(handle.done());
    EXPECT_EQ(transportErrorKindOf(handle), TransportErrorKind::timeout);
    EXPECT_GE(took, 290ms);
    EXPECT_LT(took, 3s);  // generous: the point is that it is not the server's pace
}

// A peer that answers with far more than the caller takes (400 MiB announced, sent as fast as it
// goes) is cut off at the caller's limit while the body arrives; an answer of exactly the limit
// still comes through whole.
TEST_F(CurlHttpClientTest, AResponseIsCutAtTheCallersLimitWhileItIsRead) {
    constexpr std::size_t LIMIT = 1 << 20;
    constexpr std::size_t HUGE = std::size_t{400} << 20;
    std::atomic<std::size_t> sent{0};
    server.server.Get("/huge", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(HUGE, "application/xml", [&](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            static const std::string chunk(64 * 1024, 'x');
            const std::size_t n = std::min(length, chunk.size());
            if (!sink.write(chunk.data(), n)) return false;
            sent = offset + n;
            return true;
        });
    });
    server.server.Get("/exact", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(LIMIT, 'y'), "text/plain");
    });

    HttpRequest huge = request("GET", "/huge");
    huge.maxResponseBytes = LIMIT;
    huge.timeout = 60s;
    auto cut = runToEnd(loop, client->send(huge));
    ASSERT_TRUE(cut.done());
    EXPECT_EQ(transportErrorKindOf(cut), TransportErrorKind::tooLarge);
    // The client stopped reading at once: what the server got out is the limit plus what the
    // sockets buffer, nowhere near the whole answer.
    EXPECT_LT(sent.load(), std::size_t{64} << 20) << sent.load();

    HttpRequest exact = request("GET", "/exact");
    exact.maxResponseBytes = LIMIT;
    auto whole = runToEnd(loop, client->send(exact));
    ASSERT_TRUE(whole.done());
    EXPECT_EQ(whole.get().body.size(), LIMIT);
    exact.maxResponseBytes = LIMIT - 1;
    auto oneOver = runToEnd(loop, client->send(exact));
    ASSERT_TRUE(oneOver.done());
    EXPECT_EQ(transportErrorKindOf(oneOver), TransportErrorKind::tooLarge);
}

TEST_F(CurlHttpClientTest, AClosedPortGivesConnectionRefused) {
    HttpRequest r = request("GET", "/");
    r.url = "http://127.0.0.1:" + std::to_string(closedPort()) + "/";
    auto handle = runToEnd(loop, client->send(r));
    ASSERT_TRUE(handle.done());
    EXPECT_EQ(transportErrorKindOf(handle), TransportErrorKind::connectionRefused);
}

TEST_F(CurlHttpClientTest, CancellingTheTaskAbortsTheTransferAtOnce) {
    server.server.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
        server.park();
        res.set_content("late", "text/plain");
    });
    auto handle = spawn(loop, client->send(request("GET", "/slow")));
    ASSERT_TRUE(loop.runUntil([&] { return server.parked() == 1; }, 5s));
    auto cancelledAt = MonoClock::now();
    handle.cancel();
    ASSERT_TRUE(loop.runUntil([&] { return handle.done(); }, 5s));
    EXPECT_LT(MonoClock::now() - cancelledAt, 1s);  // far below the request's own 5 s time-out
    EXPECT_THROW(handle.get(), CancelledError);
}

TEST_F(CurlHttpClientTest, ARequestFromAnAlreadyCancelledTaskNeverReachesTheServer) {
    int hits = 0;
    server.server.Get("/count", [&](const httplib::Request&, httplib::Response&) { ++hits; });
    std::stop_source stop;
    stop.request_stop();
    auto handle = runToEnd(loop, client->send(request("GET", "/count")).withContext({&loop, stop.get_token()}));
    ASSERT_TRUE(handle.done());
    EXPECT_THROW(handle.get(), CancelledError);
    EXPECT_EQ(hits, 0);
}

TEST_F(CurlHttpClientTest, TransfersRunConcurrentlyAndReuseTheirConnections) {
    // Each handler waits until all three requests have arrived, which only happens if the client
    // runs them side by side.
    std::mutex mutex;
    std::condition_variable allHere;
    int arrived = 0;
    std::multiset<int> clientPorts;
    server.server.Get("/together", [&](const httplib::Request& req, httplib::Response& res) {
        std::unique_lock lock(mutex);
        clientPorts.insert(req.remote_port);
        ++arrived;
        allHere.notify_all();
        bool ok = allHere.wait_for(lock, 5s, [&] { return arrived >= 3; });
        res.set_content(ok ? "together" : "alone", "text/plain");
    });
    server.server.Get("/after", [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mutex);
        clientPorts.insert(req.remote_port);
        res.set_content("after", "text/plain");
    });

    auto a = spawn(loop, client->send(request("GET", "/together")));
    auto b = spawn(loop, client->send(request("GET", "/together")));
    auto c = spawn(loop, client->send(request("GET", "/together")));
    ASSERT_TRUE(loop.runUntil([&] { return a.done() && b.done() && c.done(); }, 10s));
    for (auto* h : {&a, &b, &c}) EXPECT_EQ(h->get().body, "together");

    // Three more, one after another: they ride on the connections opened above.
    for (int i = 0; i < 3; ++i) {
        auto h = runToEnd(loop, client->send(request("GET", "/after")));
        ASSERT_TRUE(h.done());
        EXPECT_EQ(h.get().body, "after");
    }
    std::lock_guard lock(mutex);
    EXPECT_EQ(std::set<int>(clientPorts.begin(), clientPorts.end()).size(), 3u);
}

TEST_F(CurlHttpClientTest, NoProxyTalksDirectlyWhileAConfiguredProxyIsUsedOtherwise) {
    server.server.Get("/direct", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("direct", "text/plain");
    });
    // A proxy that is not there: going through it fails, going around it works.
    std::string deadProxy = "http://127.0.0.1:" + std::to_string(closedPort());
    ::setenv("http_proxy", deadProxy.c_str(), 1);
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");

    auto viaProxy = runToEnd(loop, client->send(request("GET", "/direct")));
    HttpRequest direct = request("GET", "/direct");
    direct.noProxy = true;
    auto around = runToEnd(loop, client->send(direct));
    ::unsetenv("http_proxy");

    ASSERT_TRUE(viaProxy.done());
    EXPECT_EQ(transportErrorKindOf(viaProxy), TransportErrorKind::connectionRefused);
    ASSERT_TRUE(around.done());
    EXPECT_EQ(around.get().body, "direct");
}

TEST_F(CurlHttpClientTest, DestroyingTheClientEndsRequestsInFlightAsCancelled) {
    server.server.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
        server.park();
        res.set_content("late", "text/plain");
    });
    auto handle = spawn(loop, client->send(request("GET", "/slow")));
    ASSERT_TRUE(loop.runUntil([&] { return server.parked() == 1; }, 5s));
    client.reset();
    ASSERT_TRUE(loop.runUntil([&] { return handle.done(); }, 5s));
    EXPECT_THROW(handle.get(), CancelledError);
}

TEST_F(CurlHttpClientTest, OnlyHttpUrlsAreFetched) {
    HttpRequest r = request("GET", "/");
    r.url = "file:///etc/hostname";
    auto handle = runToEnd(loop, client->send(r));
    ASSERT_TRUE(handle.done());
    EXPECT_EQ(transportErrorKindOf(handle), TransportErrorKind::other);
}

}  // namespace
}  // namespace fl
