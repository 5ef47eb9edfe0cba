#pragma once

#include "runtime/clock.h"
#include "runtime/task.h"

#include <cstddef>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace fl {

struct HttpRequest {
    std::string method = "GET";  // GET, POST, DELETE
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    Duration timeout = std::chrono::seconds(30);
    bool noProxy = false;  // talk directly, ignoring any configured proxy
    // The most body bytes the caller takes: a longer answer ends the transfer while it is read
    // (TransportErrorKind::tooLarge), so a hostile peer cannot make the client hold more.
    std::size_t maxResponseBytes = DEFAULT_MAX_RESPONSE_BYTES;
    static constexpr std::size_t DEFAULT_MAX_RESPONSE_BYTES = 8 * 1024 * 1024;
};

struct HttpResponse {
    int status = 0;
    std::string body;
    // Header names in lower case.
    std::map<std::string, std::string> headers;
};

enum class TransportErrorKind { timeout, connectionRefused, tooLarge, other };

// The request never produced an HTTP response.
class TransportError : public std::runtime_error {
public:
    TransportError(TransportErrorKind kind, const std::string& description)
        : std::runtime_error(description), kind_(kind) {}
    TransportErrorKind kind() const { return kind_; }

private:
    TransportErrorKind kind_;
};

// Any HTTP status is a response; only transport failures throw (TransportError), and a cancelled
// request throws CancelledError.
class HttpClient {
public:
    virtual ~HttpClient() = default;
    virtual Task<HttpResponse> send(HttpRequest request) = 0;
};

}  // namespace fl
