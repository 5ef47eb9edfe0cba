/*
 * Runs HTTP requests over one libcurl multi handle driven by a dedicated transfer thread, and
 * resumes each sending coroutine on its own executor. send wraps the request in a shared
 * CurlTransfer and awaits TransferAwaiter, which records the waiter and hands the transfer to
 * CurlEngine::submit. The transfer thread takes it from incoming_, configures an easy handle in
 * start, and keeps it in active_ until curl reports it done or it is cancelled. Every path through
 * the engine ends in resume, which posts the coroutine to its executor, where await_resume turns
 * the outcome into a response, a TransportError or CancelledError.
 */
#include "runtime/curl_http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <unordered_map>
#include <vector>

namespace fl {
namespace detail {

// curl_global_init runs once per process, however many engines are built.
std::once_flag curlInitOnce;

// One request on its way through the transfer thread. Everything but `cancelRequested` is touched
// by one thread at a time: the sender until it is submitted, the transfer thread until it posts
// the resumption, the sender again after that.
struct CurlTransfer {
    HttpRequest request;
    Executor* executor = nullptr;
    std::coroutine_handle<> waiter;
    // The one field written by other threads while the transfer thread owns the transfer:
    // requestCancel sets it and run polls it each turn.
    std::atomic<bool> cancelRequested{false};

    HttpResponse response;
    std::optional<TransportError> error;
    bool cancelled = false;
    // Set by onBody when the size limit is hit, so transportError reports tooLarge rather than
    // curl's write error.
    bool tooLarge = false;

    CURL* easy = nullptr;
    curl_slist* headerList = nullptr;
    // curl writes its detailed error message here through CURLOPT_ERRORBUFFER; an empty first byte
    // means none was written.
    char errorText[CURL_ERROR_SIZE] = {};
};
using Transfer = CurlTransfer;

namespace {

std::string trim(std::string_view s) {
    auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return std::string(s);
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    // Room left is the limit minus what is stored, clamped at zero so the subtraction cannot wrap;
    // e.g. a limit of 100 with 90 stored accepts a 10-byte chunk but refuses 11.
    if (n > t->request.maxResponseBytes - std::min(t->request.maxResponseBytes, t->response.body.size())) {
        // Anything but `n` makes curl end the transfer with a write error.
        t->tooLarge = true;
        return 0;
    }
    t->response.body.append(data, n);
    return n;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    // curl passes one header line per call, including its CRLF, which trim removes below.
    std::string_view line(data, size * count);
    // Each status line (an interim 100 or a redirect hop) starts a fresh set of headers.
    if (line.starts_with("HTTP/")) {
        t->response.headers.clear();
        return line.size();
    }
    auto colon = line.find(':');
    // Lines without a colon, such as the blank line that ends the headers, are accepted and
    // ignored.
    if (colon == std::string_view::npos) return line.size();
    std::string name = trim(line.substr(0, colon));
    // Names are lower-cased, so lookups in the header map ignore case.
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string value = trim(line.substr(colon + 1));
    auto [it, inserted] = t->response.headers.emplace(name, value);
    if (!inserted) it->second += ", " + value;  // repeated fields combine as one list
    return line.size();
}

TransportError transportError(CURLcode code, Transfer& t) {
    // A refused write reaches here as a curl write error; the tooLarge flag takes precedence and
    // the partial body is freed.
    if (t.tooLarge) {
        t.response.body.clear();
        t.response.body.shrink_to_fit();
        return TransportError(TransportErrorKind::tooLarge, "response larger than " +
                                                                std::to_string(t.request.maxResponseBytes) + " bytes");
    }
    // curl's detailed buffer text is preferred over the generic description of the code.
    std::string text = t.errorText[0] ? std::string(t.errorText) : std::string(curl_easy_strerror(code));
    if (code == CURLE_OPERATION_TIMEDOUT) return TransportError(TransportErrorKind::timeout, text);
    if (code == CURLE_COULDNT_CONNECT) {
        long osErrno = 0;
        // Only a connection refused per the socket's errno gets its own kind; other connect
        // failures fall through to other.
        curl_easy_getinfo(t.easy, CURLINFO_OS_ERRNO, &osErrno);
        if (osErrno == ECONNREFUSED) return TransportError(TransportErrorKind::connectionRefused, text);
    }
    return TransportError(TransportErrorKind::other, text);
}

}  // namespace

class CurlEngine {
public:
    CurlEngine() {
        std::call_once(curlInitOnce, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
        multi_ = curl_multi_init();
        if (!multi_) throw std::runtime_error("curl_multi_init failed");
        // The thread starts last, once multi_ exists, because run uses it at once.
        thread_ = std::thread([this] { run(); });
    }

    ~CurlEngine() {
        // The thread is joined before the multi handle is cleaned up, as run still uses it until
        // it returns.
        shutdown();
        curl_multi_cleanup(multi_);
    }

    // Aborts what is in flight and joins the transfer thread. Safe to call twice.
    void shutdown() {
        {
            std::lock_guard lock(mutex_);
            // stopping_ is set under the lock so that later submit and requestCancel calls see it.
            if (stopping_) return;
            stopping_ = true;
            curl_multi_wakeup(multi_);
        }
        // The join happens outside the lock, because run takes the same mutex each turn and would
        // never get to exit.
        thread_.join();
    }

    void submit(std::shared_ptr<Transfer> t) {
        std::lock_guard lock(mutex_);
        // After shutdown the transfer never reaches the thread; it is resumed at once as cancelled
        // on its executor.
        if (stopping_) {
            t->cancelled = true;
            resume(*t);
            return;
        }
        incoming_.push_back(std::move(t));
        // Wakes curl_multi_poll so run collects the transfer without waiting out its one-second
        // timeout.
        curl_multi_wakeup(multi_);
    }

    // Any thread. The transfer thread notices the flag on its next turn, which this call triggers.
    void requestCancel(Transfer& t) {
        // The flag is stored before the wakeup so the turn it triggers sees it; once stopping, no
        // wakeup is sent because run then cancels every transfer itself.
        t.cancelRequested.store(true);
        std::lock_guard lock(mutex_);
        if (!stopping_) curl_multi_wakeup(multi_);
    }

private:
    void run() {
        for (;;) {
            // Swapping under the lock takes all new transfers in one step and keeps the lock
            // short.
            std::vector<std::shared_ptr<Transfer>> arrived;
            bool stopping;
            {
                std::lock_guard lock(mutex_);
                arrived.swap(incoming_);
                stopping = stopping_;
            }
            // On stop, transfers not yet started and those in flight are all finished as
            // cancelled, so every waiting coroutine is resumed before the thread exits.
            if (stopping) {
                for (auto& t : arrived) finishCancelled(t);
                while (!active_.empty()) finishCancelled(active_.begin()->second);
                return;
            }
            for (auto& t : arrived) start(std::move(t));
            // Cancelled transfers are collected first and finished after the loop, because
            // finishing erases them from active_ and would break the iteration.
            std::vector<std::shared_ptr<Transfer>> cancelled;
            for (auto& [easy, t] : active_) {
                if (t->cancelRequested.load()) cancelled.push_back(t);
            }
            for (auto& t : cancelled) finishCancelled(t);

            int running = 0;
            curl_multi_perform(multi_, &running);
            int left = 0;
            // Each finished message is matched back to its transfer through active_; handles not
            // found there are skipped.
            while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
                if (msg->msg != CURLMSG_DONE) continue;
                auto it = active_.find(msg->easy_handle);
                if (it == active_.end()) continue;
                // A copy of the pointer, because finishDone erases the map entry that holds it.
                auto t = it->second;
                finishDone(t, msg->data.result);
            }
            // Wakes for socket activity, curl's own timers (request time-outs) or a wakeup call.
            curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
        }
    }

    void start(std::shared_ptr<Transfer> t) {
        // A transfer cancelled before it reached the thread ends here without a handle;
        // finishCancelled still resumes it.
        if (t->cancelRequested.load()) {
            finishCancelled(t);
            return;
        }
        CURL* easy = curl_easy_init();
        if (!easy) {
            t->error = TransportError(TransportErrorKind::other, "could not create a transfer");
            resume(*t);
            return;
        }
        t->easy = easy;
        const HttpRequest& r = t->request;
        curl_easy_setopt(easy, CURLOPT_URL, r.url.c_str());
        // CURLOPT_PRIVATE holds a raw pointer to the transfer, while active_ holds the owning
        // shared_ptr.
        curl_easy_setopt(easy, CURLOPT_PRIVATE, t.get());
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t->errorText);
        // NOSIGNAL stops curl from using signals for timeouts, which a multi-threaded process
        // needs.
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        // A connection idle this long is not reused: servers close idle connections (ours after
        // its header time, 10 s by default), and one closing just as a request goes out would
        // fail that request.
        curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, 5L);
        // Only http and https are allowed, both for the first URL and for every redirect target.
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 5L);
        // A timeout below 1 ms truncates to 0 here and is raised to 1 by the max below.
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(r.timeout).count();
        // curl reads 0 as "no limit"; a request always has one.
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(ms, 1)));
        if (r.noProxy) {
            // An empty proxy together with NOPROXY "*" bypasses any proxy, including one set in
            // the environment.
            curl_easy_setopt(easy, CURLOPT_PROXY, "");
            curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
        }
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, t.get());
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, t.get());

        if (r.method == "GET") {
            curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        } else if (r.method == "HEAD") {
            curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
        } else {
            // Other verbs such as PUT go as a custom request. POST always gets a body, even an
            // empty one, and any other verb only when its body is non-empty.
            if (r.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, r.method.c_str());
            if (r.method == "POST" || !r.body.empty()) {
                // The body lives in the transfer until the transfer ends.
                curl_easy_setopt(easy, CURLOPT_POSTFIELDS, r.body.data());
                curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
            }
        }
        for (const auto& [name, value] : r.headers) {
            // A header with an empty value is written as "Name;", curl's form for sending it with
            // no value, since "Name:" alone would remove the header.
            std::string line = value.empty() ? name + ";" : name + ": " + value;
            t->headerList = curl_slist_append(t->headerList, line.c_str());
        }
        // No "Expect: 100-continue" round trip before a body.
        t->headerList = curl_slist_append(t->headerList, "Expect:");
        // headerList must outlive the handle's use of it; release frees both together.
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t->headerList);

        if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
            t->error = TransportError(TransportErrorKind::other, "could not start the transfer");
            // The handle was never added to the multi handle, so it is freed directly rather than
            // through detach.
            release(*t);
            resume(*t);
            return;
        }
        active_.emplace(easy, std::move(t));
    }

    void finishDone(const std::shared_ptr<Transfer>& t, CURLcode code) {
        if (code == CURLE_OK) {
            long status = 0;
            // Any completed exchange, 4xx and 5xx included, counts as success; the status is read
            // from the handle before release destroys it.
            curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
            t->response.status = static_cast<int>(status);
        } else {
            t->error = transportError(code, *t);
            // A failed transfer drops any partial headers and body.
            t->response = {};
        }
        detach(t);
    }

    void finishCancelled(const std::shared_ptr<Transfer>& t) {
        t->cancelled = true;
        t->response = {};
        detach(t);
    }

    void detach(const std::shared_ptr<Transfer>& t) {
        // keep holds the transfer alive, because t may refer to the very map entry that erase
        // destroys, as in the shutdown loop.
        auto keep = t;
        if (t->easy) {
            // The handle is removed from the multi handle before release cleans it up.
            curl_multi_remove_handle(multi_, t->easy);
            active_.erase(t->easy);
        }
        release(*keep);
        resume(*keep);
    }

    static void release(Transfer& t) {
        if (t.easy) curl_easy_cleanup(t.easy);
        t.easy = nullptr;
        curl_slist_free_all(t.headerList);
        t.headerList = nullptr;
    }

    // Posting means the coroutine always resumes through its executor, never inline on the
    // transfer thread or inside submit's lock.
    static void resume(Transfer& t) {
        auto h = t.waiter;
        t.executor->post([h] { h.resume(); });
    }

    CURLM* multi_ = nullptr;
    std::mutex mutex_;
    std::vector<std::shared_ptr<Transfer>> incoming_;
    bool stopping_ = false;
    std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;  // transfer thread only
    std::thread thread_;
};

namespace {

// Runs on whichever thread requests the stop, so it only sets the flag and wakes the transfer
// thread.
struct CancelTransfer {
    std::shared_ptr<CurlEngine> engine;
    std::shared_ptr<Transfer> transfer;
    void operator()() const noexcept { engine->requestCancel(*transfer); }
};

// Built through its constructor, never as a brace-initialised aggregate: GCC 12 destroys such a
// co_await operand twice.
struct TransferAwaiter {
    TransferAwaiter(std::shared_ptr<CurlEngine> e, std::shared_ptr<Transfer> t)
        : engine(std::move(e)), transfer(std::move(t)) {}
    std::shared_ptr<CurlEngine> engine;
    std::shared_ptr<Transfer> transfer;
    std::optional<std::stop_callback<CancelTransfer>> onStop;

    bool await_ready() const noexcept { return false; }

    template <typename P>
    bool await_suspend(std::coroutine_handle<P> h) {
        TaskContext ctx = contextOf(h);
        if (!ctx.executor) throw std::logic_error("HTTP request outside an executor");
        // A stop already requested ends the request before submission; with no suspension,
        // await_resume throws CancelledError right away.
        if (ctx.token.stop_requested()) {
            transfer->cancelled = true;
            return false;
        }
        transfer->executor = ctx.executor;
        transfer->waiter = h;
        // Registered before the hand-over, so a stop that races with it is never lost.
        onStop.emplace(ctx.token, CancelTransfer{engine, transfer});
        engine->submit(transfer);
        return true;
    }

    HttpResponse await_resume() {
        // Dropping the stop callback first means no late cancel overlaps reading the result, since
        // a stop_callback's destructor waits for a callback already running.
        onStop.reset();
        // Cancellation wins over an error; the response is moved out because the transfer is
        // discarded afterwards.
        if (transfer->cancelled) throw CancelledError();
        if (transfer->error) throw *transfer->error;
        return std::move(transfer->response);
    }
};

}  // namespace
}  // namespace detail

CurlHttpClient::CurlHttpClient() : engine_(std::make_shared<detail::CurlEngine>()) {}

// Shutdown runs here rather than waiting for the engine's destructor, because CancelTransfer
// callbacks may still hold the engine; requests in flight are resumed as cancelled.
CurlHttpClient::~CurlHttpClient() { engine_->shutdown(); }

Task<HttpResponse> CurlHttpClient::send(HttpRequest request) {
    // The transfer is shared by this coroutine, the engine and the stop callback, so it lives
    // until the last of them lets go.
    auto transfer = std::make_shared<detail::Transfer>();
    transfer->request = std::move(request);
    co_return co_await detail::TransferAwaiter(engine_, std::move(transfer));
}

}  // namespace fl
