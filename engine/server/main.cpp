// dlp_engine: the local detection engine. Serves /health, /detect and /auth/session on 127.0.0.1
// for the agent that launched it, and exits when that agent goes away.

#include "detection/engine_contract.h"
#include "engine/detect/detector_factory.h"
#include "engine/model/model_scorer.h"
#include "engine/server/detect_service.h"

#include <httplib.h>

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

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
// Each keep-alive connection holds a worker while it idles; the agent uses one or two at a time.
constexpr std::size_t WORKER_THREADS = 16;

void logLine(const std::string& line) {
    const std::string out = "dlp_engine: " + line + "\n";
    (void)!::write(STDERR_FILENO, out.data(), out.size());
}

void send(httplib::Response& res, const Reply& reply) {
    res.status = reply.status;
    res.set_content(reply.body, "application/json");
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
std::unique_ptr<fl::model::ModelScorer> loadModel() {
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
        logLine("model loaded in " + std::to_string(us.count() / 1000) + "." + std::to_string(us.count() % 1000 / 100) + " ms");
    }
    return std::move(load.scorer);
}

void installRoutes(httplib::Server& server, DetectService& service) {
    server.set_pre_routing_handler([&service](const httplib::Request& req, httplib::Response& res) {
        const std::string header(contract::TOKEN_HEADER);
        const bool present = req.has_header(header.c_str());
        const std::string value = present ? req.get_header_value(header.c_str()) : std::string();
        if (!service.authorized(present ? std::optional<std::string_view>(value) : std::nullopt)) {
            send(res, DetectService::error(401, "unauthorized"));
            // The request's body is left unread; the connection cannot carry another request.
            res.set_header("Connection", "close");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    server.Get(std::string(contract::HEALTH_PATH), [&service](const httplib::Request&, httplib::Response& res) {
        send(res, service.health());
    });
    server.Post(std::string(contract::DETECT_PATH), [&service](const httplib::Request& req, httplib::Response& res) {
        send(res, service.detect(req.body));
    });
    server.Post(std::string(contract::SESSION_PATH), [&service](const httplib::Request& req, httplib::Response& res) {
        send(res, service.postSession(req.body));
    });
    server.Delete(std::string(contract::SESSION_PATH), [&service](const httplib::Request&, httplib::Response& res) {
        send(res, service.deleteSession());
    });
    // Errors the library raises itself (unknown path, oversized body, malformed request) get JSON too.
    server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (!res.body.empty()) return;
        const char* message = res.status == 404   ? "not found"
                              : res.status == 413 ? "request body too large"
                              : res.status == 405 ? "method not allowed"
                                                  : "bad request";
        send(res, DetectService::error(res.status, message));
    });
    server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        send(res, DetectService::error(500, "internal error"));
    });
}

}  // namespace

int main() {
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
    httplib::Server server;
    server.new_task_queue = [] { return new httplib::ThreadPool(WORKER_THREADS); };
    server.set_payload_max_length(fl::engine::MAX_BODY_BYTES);
    server.set_keep_alive_max_count(100000);
    server.set_keep_alive_timeout(10);
    server.set_read_timeout(5, 0);
    server.set_tcp_nodelay(true);
    server.set_write_timeout(5, 0);
    installRoutes(server, service);

    const int port = server.bind_to_any_port(std::string(contract::HOST));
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

    std::thread listener([&server] { server.listen_after_bind(); });

    int failurePipe[2];
    if (::pipe(failurePipe) != 0) return 1;
    // Outlives the detector that refers to it: the process ends with _Exit.
    std::unique_ptr<fl::model::ModelScorer> scorer;
    std::thread loader([&service, &scorer, fd = failurePipe[1]] {
        scorer = loadModel();
        const auto started = std::chrono::steady_clock::now();
        std::string error;
        fl::detect::BuildReport report;
        auto detector = fl::detect::buildDetector(cacheDir(), scorer.get(), error, &report);
        if (!detector) {
            logLine("the detector catalogue does not compile: " + error);
            (void)!::write(fd, "x", 1);
            return;
        }
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        logLine("detector ready in " + std::to_string(ms.count()) + " ms (" +
                (report.fromCache ? std::string("cached patterns") : "compiled patterns") + ")" +
                (report.cacheProblem.empty() || report.fromCache ? "" : "; cache: " + report.cacheProblem));
        service.setDetector(std::move(detector));
    });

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
