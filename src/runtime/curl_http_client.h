#pragma once

#include "runtime/http_client.h"

#include <memory>

namespace fl {

namespace detail {
class CurlEngine;
}

// HttpClient over libcurl. Transfers run on one thread of the client's own (a curl multi handle,
// which also keeps idle connections for reuse); each request resumes on the executor of the task
// that sent it. Cancelling that task aborts its transfer at once and throws CancelledError.
// Redirects are followed (at most 5, http and https only); any other URL scheme is refused.
// Destroying the client aborts what is still in flight (those requests throw CancelledError).
class CurlHttpClient : public HttpClient {
public:
    CurlHttpClient();
    ~CurlHttpClient() override;
    CurlHttpClient(const CurlHttpClient&) = delete;
    CurlHttpClient& operator=(const CurlHttpClient&) = delete;

    Task<HttpResponse> send(HttpRequest request) override;

private:
    std::shared_ptr<detail::CurlEngine> engine_;
};

}  // namespace fl
