#pragma once

// A scripted HttpClient for unit tests of the components that talk HTTP. It records every request
// and answers from a script; time passes only on the sender's executor, so under VirtualExecutor
// late answers, request time-outs and requests held open are all exact and instant.

#include "runtime/async.h"
#include "runtime/http_client.h"

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace fl {

// One scripted answer: a response or a transport error, optionally late or held open.
struct FakeReply {
    std::variant<HttpResponse, TransportError> outcome = HttpResponse{200, {}, {}};
    // Answers this long after the request on the sender's executor. An answer not earlier than the
    // request's time-out becomes a time-out error at the time-out, as a real client would give.
    Duration delay = Duration::zero();
    // Waits until the test releases it (releaseNext/releaseAll), the request times out, or the
    // sending task is cancelled.
    bool hold = false;

    static FakeReply status(int code, std::string body = {},
                            std::map<std::string, std::string> headers = {}) {
        return FakeReply{HttpResponse{code, std::move(body), std::move(headers)}};
    }
    static FakeReply error(TransportErrorKind kind, std::string description = "scripted transport error") {
        return FakeReply{TransportError(kind, description)};
    }
    FakeReply after(Duration d) && {
        delay = d;
        return std::move(*this);
    }
    FakeReply held() && {
        hold = true;
        return std::move(*this);
    }
};

class FakeHttpClient : public HttpClient {
public:
    // Every request with this method and URL path (query ignored) gets `reply`, until replaced.
    void route(const std::string& method, const std::string& path, FakeReply reply) {
        std::lock_guard lock(mutex_);
        routes_.insert_or_assign(key(method, path), std::move(reply));
    }
    // The next request with this method and path gets `reply`; several queue up in order and are
    // used before the standing route.
    void routeOnce(const std::string& method, const std::string& path, FakeReply reply) {
        std::lock_guard lock(mutex_);
        onceRoutes_[key(method, path)].push_back(std::move(reply));
    }
    // Answers, in order, for requests that match no route.
    void enqueue(FakeReply reply) {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(reply));
    }
    // Last resort for requests nothing else matched. Without it they fail with a TransportError
    // of kind `other` that names the request, so an unscripted call shows up in the test.
    void setHandler(std::function<FakeReply(const HttpRequest&)> handler) {
        std::lock_guard lock(mutex_);
        handler_ = std::move(handler);
    }

    std::vector<HttpRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    std::size_t requestCount() const {
        std::lock_guard lock(mutex_);
        return requests_.size();
    }
    std::vector<HttpRequest> requestsTo(const std::string& method, const std::string& path) const {
        std::lock_guard lock(mutex_);
        std::vector<HttpRequest> out;
        for (const auto& r : requests_) {
            if (r.method == method && pathOf(r.url) == path) out.push_back(r);
        }
        return out;
    }
    std::optional<HttpRequest> lastRequest() const {
        std::lock_guard lock(mutex_);
        if (requests_.empty()) return std::nullopt;
        return requests_.back();
    }
    void clearRequests() {
        std::lock_guard lock(mutex_);
        requests_.clear();
    }

    // Requests waiting on a held reply.
    std::size_t heldCount() const {
        std::lock_guard lock(mutex_);
        pruneHeld();
        return held_.size();
    }
    // Lets the oldest held request answer (on its executor's next turn). False when none waits.
    bool releaseNext() {
        std::shared_ptr<HoldState> h;
        {
            std::lock_guard lock(mutex_);
            pruneHeld();
            if (held_.empty()) return false;
            h = held_.front();
            held_.pop_front();
        }
        h->settle(HoldState::released);
        return true;
    }
    void releaseAll() {
        while (releaseNext()) {
        }
    }

    Task<HttpResponse> send(HttpRequest request) override {
        FakeReply reply = take(request);
        Duration timeout = std::max(request.timeout, Duration::zero());
        if (reply.hold) {
            auto state = std::make_shared<HoldState>();
            {
                std::lock_guard lock(mutex_);
                held_.push_back(state);
            }
            auto outcome = co_await HoldAwaiter(state, timeout);
            if (outcome == HoldState::cancelled) throw CancelledError();
            if (outcome == HoldState::timedOut) throw timeoutError();
        } else {
            bool late = reply.delay >= timeout;
            if (!co_await sleep(late ? timeout : reply.delay)) throw CancelledError();
            if (late) throw timeoutError();
        }
        if (auto* e = std::get_if<TransportError>(&reply.outcome)) throw *e;
        co_return std::get<HttpResponse>(std::move(reply.outcome));
    }

    // "/v1/items" of "http://host:8080/v1/items?x=1#top"; a URL without a scheme is taken as a path.
    static std::string pathOf(const std::string& url) {
        std::string rest = url;
        if (auto scheme = rest.find("://"); scheme != std::string::npos) {
            auto slash = rest.find('/', scheme + 3);
            rest = slash == std::string::npos ? "/" : rest.substr(slash);
        }
        if (auto cut = rest.find_first_of("?#"); cut != std::string::npos) rest.resize(cut);
        return rest.empty() ? "/" : rest;
    }

private:
    struct HoldState {
        enum Outcome { released, timedOut, cancelled };
        std::atomic<bool> settled{false};
        Outcome outcome = released;
        std::coroutine_handle<> waiter;
        Executor* executor = nullptr;
        Cancelable timer;

        void settle(Outcome o) {
            if (settled.exchange(true)) return;
            outcome = o;
            timer.cancel();
            auto h = waiter;
            executor->post([h] { h.resume(); });
        }
    };

    struct CancelHold {
        std::shared_ptr<HoldState> state;
        void operator()() const noexcept { state->settle(HoldState::cancelled); }
    };

    // A constructor, not an aggregate: GCC 12 destroys a brace-initialised co_await operand twice.
    struct HoldAwaiter {
        HoldAwaiter(std::shared_ptr<HoldState> s, Duration t) : state(std::move(s)), timeout(t) {}
        std::shared_ptr<HoldState> state;
        Duration timeout;
        std::optional<std::stop_callback<CancelHold>> onStop;

        bool await_ready() const noexcept { return false; }
        template <typename P>
        bool await_suspend(std::coroutine_handle<P> h) {
            TaskContext ctx = detail::contextOf(h);
            if (!ctx.executor) throw std::logic_error("HTTP request outside an executor");
            if (ctx.token.stop_requested()) {
                state->settled = true;
                state->outcome = HoldState::cancelled;
                return false;
            }
            state->waiter = h;
            state->executor = ctx.executor;
            auto s = state;
            state->timer = ctx.executor->postAfter(timeout, [s] { s->settle(HoldState::timedOut); });
            onStop.emplace(ctx.token, CancelHold{state});
            return true;
        }
        HoldState::Outcome await_resume() {
            onStop.reset();
            return state->outcome;
        }
    };

    static std::string key(const std::string& method, const std::string& path) { return method + " " + path; }
    static TransportError timeoutError() {
        return TransportError(TransportErrorKind::timeout, "The request timed out.");
    }

    FakeReply take(const HttpRequest& request) {
        std::function<FakeReply(const HttpRequest&)> handler;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
            auto k = key(request.method, pathOf(request.url));
            if (auto it = onceRoutes_.find(k); it != onceRoutes_.end() && !it->second.empty()) {
                FakeReply r = std::move(it->second.front());
                it->second.pop_front();
                return r;
            }
            if (auto it = routes_.find(k); it != routes_.end()) return it->second;
            if (!queue_.empty()) {
                FakeReply r = std::move(queue_.front());
                queue_.pop_front();
                return r;
            }
            handler = handler_;
        }
        if (handler) return handler(request);
        return FakeReply::error(TransportErrorKind::other,
                                "FakeHttpClient: no reply scripted for " + request.method + " " + request.url);
    }

    void pruneHeld() const {
        held_.erase(std::remove_if(held_.begin(), held_.end(), [](const auto& h) { return h->settled.load(); }),
                    held_.end());
    }

    mutable std::mutex mutex_;
    std::vector<HttpRequest> requests_;
    std::map<std::string, FakeReply> routes_;
    std::map<std::string, std::deque<FakeReply>> onceRoutes_;
    std::deque<FakeReply> queue_;
    std::function<FakeReply(const HttpRequest&)> handler_;
    mutable std::deque<std::shared_ptr<HoldState>> held_;
};

}  // namespace fl
