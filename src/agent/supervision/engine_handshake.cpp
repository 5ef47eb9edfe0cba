/*
 * Turns the engine's first standard-output line into a port by racing a blocking reader thread
 * against a time-out timer and task cancellation. All three share one HandshakeRace through shared
 * pointers. The first to call settle fixes the port or the error, cancels the timer and posts the
 * waiting coroutine back to its executor. RaceAwaiter registers the waiter, the timer and the stop
 * callback under the race's mutex.
 */
#include "agent/supervision/engine_handshake.h"

#include "runtime/async.h"

#include <nlohmann/json.hpp>

#include <array>
#include <coroutine>
#include <mutex>
#include <thread>

namespace fl {

namespace {

const char* describe(EngineHandshakeError::Code code) {
    switch (code) {
        case EngineHandshakeError::pipeClosed: return "pipe closed before handshake line arrived";
        case EngineHandshakeError::malformedLine: return "malformed handshake line";
        case EngineHandshakeError::timedOut: return "handshake timed out";
    }
    return "handshake failed";
}

// One outcome, settled by whichever comes first: the reader thread, the timer or cancellation.
struct HandshakeRace {
    std::mutex mutex;
    bool settled = false;
    int port = 0;
    std::exception_ptr error;
    std::coroutine_handle<> waiter;
    Executor* executor = nullptr;
    Cancelable timer;

    bool isSettled() {
        std::lock_guard lock(mutex);
        return settled;
    }

    // The first caller wins, and later calls return at the settled check. The waiter, executor and
    // timer are copied under the lock, and the cancel and resume happen after the lock is
    // released. If no coroutine is waiting yet, the outcome stays stored for await_suspend to
    // find.
    void settle(int value, std::exception_ptr failure) {
        std::coroutine_handle<> w;
        Executor* ex = nullptr;
        Cancelable t;
        {
            std::lock_guard lock(mutex);
            if (settled) return;
            settled = true;
            port = value;
            error = std::move(failure);
            w = waiter;
            ex = executor;
            t = timer;
        }
        t.cancel();
        if (w) ex->post([w] { w.resume(); });
    }
};

// Runs from the stop callback, and does so at once on the awaiting thread if stop was already
// requested when the callback is constructed.
struct CancelRace {
    std::shared_ptr<HandshakeRace> race;
    void operator()() const noexcept { race->settle(0, std::make_exception_ptr(CancelledError{})); }
};

class RaceAwaiter {
public:
    RaceAwaiter(std::shared_ptr<HandshakeRace> race, Duration timeout) : race_(std::move(race)), timeout_(timeout) {}

    bool await_ready() const noexcept { return false; }
    template <typename P>
    bool await_suspend(std::coroutine_handle<P> h) {
        TaskContext ctx = detail::contextOf(h);
        if (!ctx.executor) throw std::logic_error("handshake outside an executor");
        {
            std::lock_guard lock(race_->mutex);
            // The reader may have settled before the coroutine got here; returning false resumes
            // it at once, with no timer armed.
            if (race_->settled) return false;
            race_->waiter = h;
            race_->executor = ctx.executor;
            auto race = race_;
            race_->timer = ctx.executor->postAfter(timeout_, [race] {
                race->settle(0, std::make_exception_ptr(EngineHandshakeError(EngineHandshakeError::timedOut)));
            });
        }
        // Registered after the lock is released: a stop already requested runs CancelRace at once,
        // and settle takes the same non-recursive mutex.
        onStop_.emplace(ctx.token, CancelRace{race_});
        return true;
    }
    int await_resume() {
        // Destroying the stop callback first means a later cancellation can no longer settle the
        // race, and the destructor waits for a callback already running on another thread.
        onStop_.reset();
        std::lock_guard lock(race_->mutex);
        if (race_->error) std::rethrow_exception(race_->error);
        return race_->port;
    }

private:
    std::shared_ptr<HandshakeRace> race_;
    Duration timeout_;
    std::optional<std::stop_callback<CancelRace>> onStop_;
};

// Appends chunks until a line feed appears, then settles once using only the bytes before it. For
// example, chunks {"po and rt":8123} followed by a line feed give port 8123, and anything after
// the line feed is ignored. A read of zero or less before that counts as a closed pipe.
void readFirstLine(const std::shared_ptr<ChildProcess>& child, const std::shared_ptr<HandshakeRace>& race) {
    std::string buffer;
    std::array<std::uint8_t, 4096> chunk{};
    while (!race->isSettled()) {
        const std::ptrdiff_t n = child->readOutput(chunk);
        if (n <= 0) {
            race->settle(0, std::make_exception_ptr(EngineHandshakeError(EngineHandshakeError::pipeClosed)));
            return;
        }
        buffer.append(reinterpret_cast<const char*>(chunk.data()), static_cast<std::size_t>(n));
        const auto lineEnd = buffer.find('\n');
        if (lineEnd == std::string::npos) continue;
        if (auto port = parseHandshakeLine(std::string_view(buffer).substr(0, lineEnd))) {
            race->settle(*port, nullptr);
        } else {
            race->settle(0, std::make_exception_ptr(EngineHandshakeError(EngineHandshakeError::malformedLine)));
        }
        return;
    }
}

}  // namespace

EngineHandshakeError::EngineHandshakeError(Code code) : std::runtime_error(describe(code)), code_(code) {}

// Parses without exceptions, so bad JSON comes back discarded. {"port":8080} gives 8080, while
// {"port":"8080"}, {"port":80.5} and {"port":0} give nothing.
std::optional<int> parseHandshakeLine(std::string_view line) {
    const auto json = nlohmann::json::parse(line, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return std::nullopt;
    const auto it = json.find("port");
    if (it == json.end() || !it->is_number_integer()) return std::nullopt;
    // Anything outside the TCP range cannot be connected to; treat it as a bad line.
    const auto port = it->get<std::int64_t>();
    // Large unsigned values are rejected on their unsigned reading, before the signed range check.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > 65535) return std::nullopt;
    if (port < 1 || port > 65535) return std::nullopt;
    return static_cast<int>(port);
}

Task<int> readHandshake(std::shared_ptr<ChildProcess> child, Duration timeout) {
    auto race = std::make_shared<HandshakeRace>();
    // The thread keeps the child (and so its pipe) alive until its read returns.
    std::thread([child, race] { readFirstLine(child, race); }).detach();
    co_return co_await RaceAwaiter(race, timeout);
}

}  // namespace fl
