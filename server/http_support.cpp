/*
 * Builds the JSON answers and request-body handling that the HTTP handlers share. readBody streams
 * a body under a byte cap and the body time limit. It refuses early on a declared length over the
 * cap or on a multipart body, and it answers the request itself on every refusal, so callers only
 * test for nullopt. refuseBeforeBody lets a handler reject a request without using its body: it
 * drains a small declared body so the client can read the answer, and otherwise marks the
 * connection to close. cookieValue scans the Cookie header by hand.
 */
#include "server/http_support.h"

#include "server/connection_gate.h"
#include "server/request_body.h"

#include <chrono>

namespace fl::server {

using json = nlohmann::json;
using httplib::Request;
using httplib::Response;

void sendJson(Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

void sendError(Response& res, int status, std::string_view message) {
    sendJson(res, status, json{{"error", message}});
}

// Unread body bytes left on the socket would be taken as the start of the next request, so any
// answer that leaves them unread must end the connection.
void closeAfterAnswer(Response& res) { res.set_header("Connection", "close"); }

void sendTooLarge(Response& res, std::size_t cap) {
    closeAfterAnswer(res);
    sendError(res, 413, "body: too large (limit " + std::to_string(cap) + " bytes for this request)");
}

std::optional<std::string> readBody(const Request& req, Response& res, const httplib::ContentReader& reader,
                                    std::size_t cap) {
    // Checking the declared length first refuses an oversized upload before a single byte of it is
    // read.
    const auto declared = declaredLength(req.get_header_value("Content-Length"));
    if (declared && *declared > cap) {
        sendTooLarge(res, cap);
        return std::nullopt;
    }
    // The library hands a multipart body only to a reader of parts; no route that reads a whole
    // body takes one.
    if (req.is_multipart_form_data()) {
        refuseBeforeBody(req, res, reader);
        sendError(res, 415, "body: multipart bodies are not taken here");
        return std::nullopt;
    }
    std::string body;
    bool tooLarge = false;
    bool tooSlow = false;
    const auto started = std::chrono::steady_clock::now();
    // Returning false from the callback stops the reader, and `complete` is then false; it is also
    // false when the client ends the body early.
    const bool complete = reader([&](const char* data, std::size_t size) {
        // The cap is tested before appending, so `body` never grows past it. With a cap of 1024,
        // 1000 bytes held and a 100-byte chunk, 1100 > 1024 stops the read.
        if (body.size() + size > cap) {
            tooLarge = true;
            return false;
        }
        // The clock is read once per delivered chunk, measured from just before reading began.
        if (std::chrono::steady_clock::now() - started > BODY_TIME_LIMIT) {
            tooSlow = true;
            return false;
        }
        body.append(data, size);
        return true;
    });
    // An oversized body is reported as 413 even if it was also slow.
    if (tooLarge) {
        sendTooLarge(res, cap);
        return std::nullopt;
    }
    // The connection's clock may have ended the body (too slow on average, or out of time).
    if (ConnectionGate::currentRequestTooSlow()) tooSlow = true;
    // A slow body gives 408 and a cut-short one gives 400. Both close the connection, since the
    // rest of the body may still be on the way.
    if (tooSlow || !complete) {
        closeAfterAnswer(res);
        sendError(res, tooSlow ? 408 : 400, tooSlow ? "body: sent too slowly" : "body: incomplete");
        return std::nullopt;
    }
    return body;
}

void refuseBeforeBody(const Request& req, Response& res, const httplib::ContentReader& reader) {
    const auto declared = declaredLength(req.get_header_value("Content-Length"));
    // A body is drained only when its length is known in advance and at most DRAIN_LIMIT. A
    // Transfer-Encoding body has no trustworthy length, so it is not read.
    if (declared && *declared <= DRAIN_LIMIT && !req.has_header("Transfer-Encoding")) {
        std::size_t seen = 0;
        const auto count = [&](const char*, std::size_t size) {
            seen += size;
            // Returning false once more than DRAIN_LIMIT bytes arrive stops a body that runs past
            // its declared length.
            return seen <= DRAIN_LIMIT;
        };
        // The library reads a multipart body only through its parts.
        if (req.is_multipart_form_data()) {
            // The part handler accepts and drops every part, and `count` sees each part's content.
            reader([](const httplib::MultipartFormData&) { return true; }, count);
        } else {
            reader(count);
        }
    } else {
        closeAfterAnswer(res);
    }
}

std::string cookieValue(const Request& req, std::string_view name) {
    const auto header = req.get_header_value("Cookie");
    std::string_view rest(header);
    while (!rest.empty()) {
        const auto end = rest.find(';');
        auto part = rest.substr(0, end);
        while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
        // The '=' test keeps "sidx=1" from matching "sid". For "a=1; sid=xyz" with name "sid", the
        // part "a=1" is skipped, the leading space is stripped from " sid=xyz", and "xyz" is
        // returned. The first match wins, and "sid=" yields an empty value, the same as an absent
        // cookie.
        if (part.size() > name.size() && part.starts_with(name) && part[name.size()] == '=')
            return std::string(part.substr(name.size() + 1));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return {};
}

}  // namespace fl::server
