/*
 * Pins down the scripted HTTP client used in tests. Replies come from one-shot routes, standing
 * routes or a queue, matched by method and the URL's path. Each FakeReply can be delayed with
 * after() or held until releaseNext(). Requests run as tasks on a VirtualExecutor, so delays,
 * timeouts and cancellation are measured in virtual time, and every request is recorded for later
 * inspection.
 */
#include "fake_http_client.h"
#include "runtime/virtual_executor.h"

#include <gtest/gtest.h>

namespace fl {
namespace {

HttpRequest get(const std::string& url, Duration timeout = 30s) {
    HttpRequest r;
    r.url = url;
    r.timeout = timeout;
    return r;
}

// Returns the kind of a TransportError from a finished handle, and records a test failure if get()
// returns a value instead.
TransportErrorKind kindOf(const TaskHandle<HttpResponse>& h) {
    try {
        h.get();
    } catch (const TransportError& e) {
        return e.kind();
    }
    ADD_FAILURE() << "expected a TransportError";
    return TransportErrorKind::other;
}

TEST(FakeHttpClient, AnswersOnceRoutesThenStandingRoutesThenTheQueueAndRecordsEveryRequest) {
    VirtualExecutor ex;
    FakeHttpClient http;
    http.route("GET", "/a", FakeReply::status(200, "standing"));
    http.routeOnce("GET", "/a", FakeReply::status(201, "first"));
    http.enqueue(FakeReply::status(202, "queued"));
    http.enqueue(FakeReply::error(TransportErrorKind::connectionRefused));

    std::vector<TaskHandle<HttpResponse>> h;
    // The first URL's query is ignored, so it matches /a and takes the one-shot reply. The second
    // /a finds that used up and gets the standing one. /b and /c have no route and drain the queue
    // in order. /d finds nothing left.
    for (const char* url : {"http://h/a?x=1", "http://h/a", "http://h/b", "http://h/c", "http://h/d"}) {
        h.push_back(spawn(ex, http.send(get(url))));
    }
    ex.runUntilIdle();
    EXPECT_EQ(h[0].get().body, "first");
    EXPECT_EQ(h[1].get().body, "standing");
    EXPECT_EQ(h[2].get().status, 202);
    EXPECT_EQ(kindOf(h[3]), TransportErrorKind::connectionRefused);
    // Nothing scripted: a loud error naming the request.
    try {
        h[4].get();
        ADD_FAILURE();
    } catch (const TransportError& e) {
        EXPECT_NE(std::string(e.what()).find("GET http://h/d"), std::string::npos);
    }
    EXPECT_EQ(http.requestCount(), 5u);
    // Both /a requests count, including the one with a query.
    EXPECT_EQ(http.requestsTo("GET", "/a").size(), 2u);
    EXPECT_EQ(http.lastRequest()->url, "http://h/d");
}

TEST(FakeHttpClient, ALateReplyArrivesAtItsDelayAndOneLaterThanTheTimeoutBecomesATimeoutAtTheTimeout) {
    VirtualExecutor ex;
    FakeHttpClient http;
    http.routeOnce("GET", "/slow", FakeReply::status(200, "ok").after(1500ms));
    // Two one-shot replies on one path are used in the order they were added.
    http.routeOnce("GET", "/slow", FakeReply::status(200, "too late").after(5s));

    auto onTime = spawn(ex, http.send(get("http://h/slow", 2s)));
    auto late = spawn(ex, http.send(get("http://h/slow", 2s)));
    ex.advance(1499ms);
    EXPECT_FALSE(onTime.done());
    ex.advance(1ms);
    ASSERT_TRUE(onTime.done());
    EXPECT_EQ(onTime.get().body, "ok");
    // The 5s reply is past the 2s timeout, so the request fails at 2000ms; 1500 plus 499 is one
    // millisecond short.
    ex.advance(499ms);
    EXPECT_FALSE(late.done());
    ex.advance(1ms);
    ASSERT_TRUE(late.done());
    EXPECT_EQ(kindOf(late), TransportErrorKind::timeout);
}

TEST(FakeHttpClient, HeldRepliesWaitForReleaseOrTheTimeoutOrCancellation) {
    VirtualExecutor ex;
    FakeHttpClient http;
    http.route("POST", "/hold", FakeReply::status(204).held());

    // A GET has no route here and nothing is queued, so it finishes at once without being held.
    auto released = spawn(ex, http.send(get("http://h/hold")));  // GET: not the held route
    ex.runUntilIdle();
    EXPECT_TRUE(released.done());

    HttpRequest post = get("http://h/hold", 10s);
    post.method = "POST";
    auto a = spawn(ex, http.send(post));
    auto b = spawn(ex, http.send(post));
    auto c = spawn(ex, http.send(post));
    // Held replies ignore elapsed time until the request's own 10s timeout.
    ex.advance(5s);
    EXPECT_EQ(http.heldCount(), 3u);
    EXPECT_FALSE(a.done());

    // releaseNext lets the earliest held request, a, complete.
    EXPECT_TRUE(http.releaseNext());
    ex.runUntilIdle();
    ASSERT_TRUE(a.done());
    EXPECT_EQ(a.get().status, 204);

    b.cancel();
    ex.runUntilIdle();
    ASSERT_TRUE(b.done());
    EXPECT_THROW(b.get(), CancelledError);

    // c reaches its 10s timeout. With a released and b cancelled, nothing stays held, and
    // releaseNext reports false.
    ex.advance(5s);
    ASSERT_TRUE(c.done());
    EXPECT_EQ(kindOf(c), TransportErrorKind::timeout);
    EXPECT_EQ(http.heldCount(), 0u);
    EXPECT_FALSE(http.releaseNext());
}

TEST(FakeHttpClient, PathOfDropsSchemeHostQueryAndFragment) {
    // The port, query and fragment are dropped too. A URL with no path gives "/", and a bare path
    // is returned as is.
    EXPECT_EQ(FakeHttpClient::pathOf("https://api.example:8443/v1/sync/logs?since=3#x"), "/v1/sync/logs");
    EXPECT_EQ(FakeHttpClient::pathOf("http://127.0.0.1:9000"), "/");
    EXPECT_EQ(FakeHttpClient::pathOf("/health"), "/health");
}

}  // namespace
}  // namespace fl
