/*
 * Builds loopback addresses for the detection engine and sends GET, POST and DELETE requests
 * through the shared HttpClient, each tagged with the engine token. `configure` sets the base
 * address and token that `url` and `send` read later, so `url` yields nothing before the first
 * `configure`. All three verbs go through `send`, which adds the JSON content type and the body
 * only for POST.
 */
#include "detection/local_internal_client.h"

#include "detection/engine_contract.h"

namespace fl {

void LocalInternalClient::configure(int port, std::string token) {
    baseUrl_ = "http://" + std::string(engine_contract::HOST) + ":" + std::to_string(port);
    authToken_ = std::move(token);
}

std::optional<std::string> LocalInternalClient::url(std::string_view path) const {
    if (baseUrl_.empty()) return std::nullopt;
    return baseUrl_ + std::string(path);
}

Task<HttpResponse> LocalInternalClient::post(std::string url, std::string body, Duration timeout) {
    return send("POST", std::move(url), std::move(body), timeout);
}

Task<HttpResponse> LocalInternalClient::get(std::string url, Duration timeout) {
    return send("GET", std::move(url), {}, timeout);
}

Task<HttpResponse> LocalInternalClient::deleteRequest(std::string url, Duration timeout) {
    return send("DELETE", std::move(url), {}, timeout);
}

Task<HttpResponse> LocalInternalClient::send(std::string method, std::string url, std::string body,
                                             Duration timeout) {
    HttpRequest request;
    request.method = std::move(method);
    request.url = std::move(url);
    request.timeout = timeout;
    // Loopback traffic must never leave the machine through a configured proxy.
    request.noProxy = true;
    // Only POST keeps a body and a content type; GET and DELETE pass an empty body, which is
    // dropped here.
    if (request.method == "POST") {
        request.headers.emplace_back("Content-Type", "application/json");
        request.body = std::move(body);
    }
    // Sent even when empty: the engine then refuses the request, which is the point.
    request.headers.emplace_back(std::string(engine_contract::TOKEN_HEADER), authToken_);
    Task<HttpResponse> sending = http_.send(std::move(request));
    co_return co_await std::move(sending);
}

}  // namespace fl
