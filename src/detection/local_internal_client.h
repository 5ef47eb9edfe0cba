#pragma once

#include "runtime/clock.h"
#include "runtime/http_client.h"
#include "runtime/task.h"

#include <optional>
#include <string>
#include <string_view>

namespace fl {

// Authenticated requests to the local detection engine. Every request goes straight to the
// loopback port (never through a proxy) and carries the engine's per-launch token. Main executor.
class LocalInternalClient {
public:
    explicit LocalInternalClient(HttpClient& http) : http_(http) {}
    LocalInternalClient(const LocalInternalClient&) = delete;
    LocalInternalClient& operator=(const LocalInternalClient&) = delete;

    // Called at every engine launch with the port of its handshake and its token.
    void configure(int port, std::string token);

    // Empty until the first `configure`.
    const std::string& baseUrl() const { return baseUrl_; }
    const std::string& authToken() const { return authToken_; }
    // `baseUrl` + path; nothing while no engine was configured (no valid address exists then).
    std::optional<std::string> url(std::string_view path) const;

    // Any HTTP status is an answer; transport failures throw TransportError.
    Task<HttpResponse> post(std::string url, std::string body, Duration timeout);
    Task<HttpResponse> get(std::string url, Duration timeout);
    Task<HttpResponse> deleteRequest(std::string url, Duration timeout);

private:
    Task<HttpResponse> send(std::string method, std::string url, std::string body, Duration timeout);

    HttpClient& http_;
    std::string baseUrl_;
    std::string authToken_;
};

}  // namespace fl
