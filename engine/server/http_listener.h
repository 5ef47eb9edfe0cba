#pragma once

// The engine's HTTP/1.1 listener on 127.0.0.1. One event-loop thread reads and writes every
// connection; only complete requests that passed the gate (the token) reach the worker threads. So
// a peer without the token, however slow or many, never holds a worker, and what it can cost is
// bounded: header bytes, count and time, body bytes (while they arrive, chunked or not), connections.

#include "engine/detect/candidate_scorer.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fl::engine {

struct HttpRequest {
    std::string method;
    std::string path;  // without the query
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    std::string body;

    std::optional<std::string_view> header(std::string_view lowerName) const;
};

struct HttpResponse {
    int status = 200;
    std::string body;  // JSON
    bool close = false;
};

struct ListenerLimits {
    std::size_t workers = 4;
    std::size_t maxConnections = 64;
    std::size_t maxHeaderBytes = 16 * 1024;
    std::size_t maxHeaderCount = 64;
    std::size_t maxBodyBytes = 8 * 1024 * 1024;
    std::size_t maxRequestsPerConnection = 100000;
    // From a request's first byte to its blank line; then to its body's last byte.
    std::chrono::milliseconds headerTime{5000};
    std::chrono::milliseconds bodyTime{10000};
    std::chrono::milliseconds idleTime{10000};
    std::chrono::milliseconds writeTime{5000};
};

class HttpListener {
public:
    // Runs on a worker; `clientGone` turns true when the peer closes before the answer. The request is
    // the handler's to take apart (a large body may be moved out).
    using Handler = std::function<HttpResponse(HttpRequest&, const detect::StopSignal& clientGone)>;
    // Sees the request line and headers before any body byte is read; an answer ends the connection.
    using Gate = std::function<std::optional<HttpResponse>(const HttpRequest&)>;
    // A response the listener itself gives (bad request, too large, time-out): status and message.
    using ErrorBody = std::function<std::string(int status, std::string_view message)>;

    HttpListener(ListenerLimits limits, Gate gate, Handler handler, ErrorBody errorBody);
    ~HttpListener();
    HttpListener(const HttpListener&) = delete;
    HttpListener& operator=(const HttpListener&) = delete;

    // Binds 127.0.0.1 on a free port; 0 on failure.
    int bind(const std::string& host);
    // Serves until stop(); call once, from a thread of its own.
    void run();
    void stop();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace fl::engine
