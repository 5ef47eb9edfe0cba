// dlp_engine: the local detection engine. Serves /health, /detect and /auth/session on 127.0.0.1
// for the agent that launched it, and exits when that agent goes away.

#include "detection/engine_contract.h"
#include "engine/detect/detector_factory.h"
#include "engine/model/model_scorer.h"
#include "engine/server/detect_service.h"

#include "engine/server/http_listener.h"

#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

namespace contract = fl::engine_contract;
using fl::engine::DetectService;
using fl::engine::Reply;

// Optional override of the compiled-pattern cache folder; empty disables the cache.
constexpr const char* CACHE_DIR_ENV = "FERROW_ENGINE_CACHE_DIR";
// Workers run only requests that carried the token; the agent sends one or two at a time.
constexpr std::size_t WORKER_THREADS = 4;
// Peers beyond this many connections replace the oldest one that never showed the token.
constexpr std::size_t MAX_CONNECTIONS = 64;

void logLine(const std::string& line) {
    const std::string out = "dlp_engine: " + line + "\n";
    (void)!::write(STDERR_FILENO, out.data(), out.size());
}

std::optional<std::filesystem::path> cacheDir() {
    if (const char* override = std::getenv(CACHE_DIR_ENV)) {
        if (*override == '\0') return std::nullopt;
        return std::filesystem::path(override);
    }
    return fl::detect::defaultCacheDir();
}

// The contextual classifier, when the models folder holds a valid one; otherwise patterns alone.
// A missing or refused model is reported once and never stops the engine.
// The line announcing a loaded model goes to `loaded`: it is written once detection uses the model.
std::unique_ptr<fl::model::ModelScorer> loadModel(std::string& loaded) {
    const auto started = std::chrono::steady_clock::now();
    const auto dir = fl::model::modelsDirectory();
    if (!dir) {
        logLine("no models folder (no home folder); running on patterns alone");
        return nullptr;
    }
    fl::model::ModelLoad load;
    try {
        load = fl::model::loadSecretModel(*dir);
    } catch (const std::exception& e) {
        load.problem = std::string("cannot load the model: ") + e.what();
    }
    if (load.absent) {
        logLine("no model in " + dir->string() + "; running on patterns alone");
    } else if (!load.scorer) {
        logLine("model refused: " + load.problem + "; running on patterns alone");
    } else {
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
        loaded = "model loaded in " + std::to_string(us.count() / 1000) + "." + std::to_string(us.count() % 1000 / 100) + " ms";
    }
    return std::move(load.scorer);
}

// Moved, never copied: the answer to a dense text runs to tens of MB.
fl::engine::HttpResponse answer(Reply reply) { return {reply.status, std::move(reply.body), false}; }

fl::engine::HttpResponse route(DetectService& service, fl::engine::HttpRequest& req,
                               const fl::detect::StopSignal& clientGone) {
    const bool get = req.method == "GET", post = req.method == "POST", del = req.method == "DELETE";
    if (req.path == contract::HEALTH_PATH) return get ? answer(service.health()) : answer(DetectService::error(405, "method not allowed"));
    if (req.path == contract::DETECT_PATH) {
        return post ? answer(service.detectBody(std::move(req.body), clientGone))
                    : answer(DetectService::error(405, "method not allowed"));
    }
    if (req.path == contract::SESSION_PATH) {
        if (post) return answer(service.postSession(req.body));
        if (del) return answer(service.deleteSession());
        return answer(DetectService::error(405, "method not allowed"));
    }
    return answer(DetectService::error(404, "not found"));
}

}  // namespace

int main() {
    // Buffers from 1 MiB up (a large text, its findings, its answer) are mapped for themselves and
    // unmapped when freed; left to itself the allocator raises this threshold after the first large
    // request and keeps later ones in its heaps, where they stay resident.
    ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
    const char* rawToken = std::getenv(std::string(contract::TOKEN_ENV).c_str());
    if (!rawToken || !contract::isValidToken(rawToken)) {
        logLine(std::string(contract::TOKEN_ENV) + " must be set to 64 lower-case hexadecimal characters");
        return 2;
    }
    std::string token(rawToken);
    ::unsetenv(std::string(contract::TOKEN_ENV).c_str());

    // Signals are taken synchronously by the main loop; every thread started later inherits the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    const int signalFd = ::signalfd(-1, &signals, SFD_CLOEXEC);

    DetectService service(std::move(token));
    fl::engine::ListenerLimits limits;
    limits.workers = WORKER_THREADS;
    limits.maxConnections = MAX_CONNECTIONS;
    limits.maxBodyBytes = fl::engine::MAX_BODY_BYTES;
    std::string tokenHeader(contract::TOKEN_HEADER);  // header names are matched in lower case
    for (char& c : tokenHeader) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    fl::engine::HttpListener server(
        limits,
        [&service, tokenHeader](const fl::engine::HttpRequest& req) -> std::optional<fl::engine::HttpResponse> {
            // The token is checked before any body byte is read; the connection ends with the answer.
            if (service.authorized(req.header(tokenHeader))) return std::nullopt;
            return answer(DetectService::error(401, "unauthorized"));
        },
        [&service](fl::engine::HttpRequest& req, const fl::detect::StopSignal& clientGone) {
            return route(service, req, clientGone);
        },
        [](int status, std::string_view message) { return DetectService::error(status, message).body; });

    const int port = server.bind(std::string(contract::HOST));
    if (port <= 0) {
        logLine("cannot bind 127.0.0.1");
        return 1;
    }
    // The handshake is the only line stdout ever carries; later output goes to stderr so that a stray
    // write can never block on a pipe nobody reads.
    const std::string handshake = "{\"" + std::string(contract::HANDSHAKE_PORT_KEY) + "\":" + std::to_string(port) + "}\n";
    if (::write(STDOUT_FILENO, handshake.data(), handshake.size()) != static_cast<ssize_t>(handshake.size())) {
        logLine("cannot write the handshake");
        return 1;
    }
    ::dup2(STDERR_FILENO, STDOUT_FILENO);

    std::thread listener([&server] { server.run(); });

    int failurePipe[2];
    if (::pipe(failurePipe) != 0) return 1;
    // Outlives the detector that refers to it: the process ends with _Exit.
    std::unique_ptr<fl::model::ModelScorer> scorer;
    // Patterns first: detection serves as soon as they are ready; the model comes after, so a slow or
    // hostile model file never delays it.
    std::thread loader([&service, &scorer, fd = failurePipe[1]] {
        const auto started = std::chrono::steady_clock::now();
        std::string error;
        fl::detect::BuildReport report;
        std::unique_ptr<fl::detect::SecretDetector> patterns = fl::detect::buildDetector(cacheDir(), nullptr, error, &report,
                                                                                           fl::detect::shippedDatabaseFile());
        if (!patterns) {
            logLine("the detector catalogue does not compile: " + error);
            (void)!::write(fd, "x", 1);
            return;
        }
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        logLine("detector ready in " + std::to_string(ms.count()) + " ms (" +
                (report.fromCache ? std::string("cached patterns") : report.fromShipped ? "shipped patterns" : "compiled patterns") +
                ")" + (report.cacheProblem.empty() || report.fromCache || report.fromShipped ? "" : "; cache: " + report.cacheProblem));
        std::shared_ptr<const fl::detect::SecretDetector> serving = std::move(patterns);
        service.setDetector(serving);
        std::string loaded;
        scorer = loadModel(loaded);
        if (!scorer) return;
        service.setDetector(serving->withScorer(scorer.get()));
        logLine(loaded);
    });
    loader.detach();

    // Runs until the agent closes our stdin, a termination signal arrives, or loading fails.
    int exitCode = 0;
    pollfd fds[3] = {{STDIN_FILENO, POLLIN, 0}, {signalFd, POLLIN, 0}, {failurePipe[0], POLLIN, 0}};
    for (;;) {
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents & POLLIN) break;
        if (fds[2].revents & POLLIN) {
            exitCode = 1;
            break;
        }
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) {
            char buffer[256];
            const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (n <= 0 && !(n < 0 && errno == EINTR)) break;
        }
    }
    // Idle keep-alive connections would hold a graceful stop for their whole time-out; nothing here
    // needs flushing, so the session token is wiped and the process ends at once.
    service.deleteSession();
    std::_Exit(exitCode);
}
