#pragma once

// Pieces every HTTP handler of the server shares: JSON answers, reading a body under a cap and a
// time limit, refusing one unread, and reading a cookie.

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace fl::server {

void sendJson(httplib::Response& res, int status, const nlohmann::json& body);
void sendError(httplib::Response& res, int status, std::string_view message);
void closeAfterAnswer(httplib::Response& res);
void sendTooLarge(httplib::Response& res, std::size_t cap);

// Reads a streamed body: at most `cap` bytes, within the body time. Answers the request itself and
// returns nullopt when the body is refused.
std::optional<std::string> readBody(const httplib::Request& req, httplib::Response& res,
                                    const httplib::ContentReader& reader, std::size_t cap);
// Refuses a request before its body is needed. A small declared body is read and dropped so the
// client sees this answer rather than a reset connection; anything else is left unread.
void refuseBeforeBody(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader);

// The value of one cookie in the request's Cookie header; empty when absent.
std::string cookieValue(const httplib::Request& req, std::string_view name);

}  // namespace fl::server
