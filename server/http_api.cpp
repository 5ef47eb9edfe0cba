#include "server/http_api.h"

#include "backend/endpoints.h"
#include "server/pages.h"
#include "server/admin_console.h"
#include "server/http_support.h"
#include "server/request_body.h"
#include "runtime/hash.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>

namespace fl::server {
namespace {

using json = nlohmann::json;
using httplib::Request;
using httplib::Response;
using httplib::Server;

std::string apiPath(std::string_view endpoint) { return std::string(endpoints::API_PREFIX) + std::string(endpoint); }

// A validator of the body: the same content gives the same tag, any edit gives another.
std::string entityTag(const std::string& body) { return "\"" + sha256Hex(body) + "\""; }

// Whether an If-None-Match header names `tag` (weak comparison: "W/" is ignored) or is "*".
bool noneMatchNames(std::string_view header, std::string_view tag) {
    while (!header.empty()) {
        const auto comma = header.find(',');
        auto item = header.substr(0, comma);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (item.starts_with("W/")) item.remove_prefix(2);
        if (item == "*" || item == tag) return true;
        if (comma == std::string_view::npos) break;
        header.remove_prefix(comma + 1);
    }
    return false;
}

// Configuration that agents check every sync period: a client that names the current tag gets
// 304 and no body, so an unchanged list costs neither side a transfer or a parse.
void sendJsonIfChanged(const Request& req, Response& res, const json& value) {
    std::string body = value.dump();
    const std::string tag = entityTag(body);
    res.set_header("ETag", tag);
    if (noneMatchNames(req.get_header_value("If-None-Match"), tag)) {
        res.status = 304;
        return;
    }
    res.status = 200;
    res.set_content(std::move(body), "application/json");
}

void sendUnauthorized(Response& res) {
    res.set_header("WWW-Authenticate", "Bearer");
    sendError(res, 401, "unauthorized: a valid bearer token is required");
}

std::optional<std::string> bearerToken(const Request& req) {
    const auto header = req.get_header_value("Authorization");
    constexpr std::string_view prefix = "Bearer ";
    if (header.size() <= prefix.size() || header.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    return header.substr(prefix.size());
}

std::optional<json> parseJson(const std::string& text, Response& res) {
    if (!jsonNestingWithin(text, MAX_JSON_DEPTH)) {
        sendError(res, 400, "body: nested deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels");
        return std::nullopt;
    }
    auto body = json::parse(text, nullptr, false);
    if (body.is_discarded()) {
        sendError(res, 400, "body: not valid JSON");
        return std::nullopt;
    }
    return body;
}

// The agent's `state`: a short token of URL-safe characters, or absent.
bool isValidState(std::string_view state) {
    if (state.size() > 128) return false;
    for (char c : state) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_' || c == '.' || c == '~';
        if (!ok) return false;
    }
    return true;
}

constexpr std::string_view CSRF_COOKIE = "fl_signin_form";
constexpr std::string_view HANDOFF_COOKIE = "fl_signin_done";
// Names a browser that signed in before, so that failures elsewhere never hold it back.
constexpr std::string_view DEVICE_COOKIE = "fl_signin_device";
// The user name of a failed attempt, for the form it is redirected to.
constexpr std::string_view NAME_COOKIE = "fl_signin_name";
constexpr int FORM_LIFETIME_SECONDS = 3600;
constexpr int DEVICE_LIFETIME_SECONDS = 90 * 86400;

std::string cookieAttributes(const ApiContext& ctx, std::string_view path, int maxAge) {
    std::string attributes = "; Path=" + std::string(path) + "; Max-Age=" + std::to_string(maxAge) +
                             "; HttpOnly; SameSite=Strict";
    if (ctx.secureCookies) attributes += "; Secure";
    return attributes;
}

// Hides the capability in a share path so logs never hold a usable document id.
std::string loggablePath(const std::string& path) {
    for (std::string_view prefix : {std::string_view("/api/secret-shares/"), endpoints::SECURE_LINK_PREFIX}) {
        if (path.starts_with(prefix) && path.size() > prefix.size()) return std::string(prefix) + "<id>";
    }
    return path;
}

}  // namespace

void installRoutes(httplib::Server& server, ApiContext& ctx) {
    // Bodies are read only by the streaming handlers below, each under its own cap; this is the
    // backstop for anything else.
    server.set_payload_max_length(body_cap::INCIDENTS);
    server.set_default_headers({{"X-Content-Type-Options", "nosniff"},
                                {"Referrer-Policy", "no-referrer"},
                                {"Cache-Control", "no-store"}});

    server.set_error_handler([](const Request&, Response& res) {
        if (!res.body.empty()) return;
        std::string reason;
        switch (res.status) {
            case 404: reason = "not found"; break;
            case 405: reason = "method not allowed"; break;
            case 413: reason = "request too large"; break;
            case 400: reason = "bad request"; break;
            default: reason = "error " + std::to_string(res.status);
        }
        sendError(res, res.status, reason);
    });
    // Both logs usually share standard error; one lock keeps their lines whole.
    auto logMutex = std::make_shared<std::mutex>();
    server.set_exception_handler([&ctx, logMutex](const Request& req, Response& res, std::exception_ptr ep) {
        std::string what = "unknown";
        try {
            std::rethrow_exception(ep);
        } catch (const DatabaseUnavailable& e) {
            // Load balancers and agents try again later; the transaction did not commit.
            if (ctx.errorLog) {
                std::lock_guard lock(*logMutex);
                *ctx.errorLog << "ferrowline-server: " << req.method << " " << loggablePath(req.path) << ": " << e.what()
                              << std::endl;
            }
            res.set_header("Retry-After", "5");
            return sendError(res, 503, "the database is unavailable; nothing was stored, try again later");
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
        }
        if (ctx.errorLog) {
            std::lock_guard lock(*logMutex);
            *ctx.errorLog << "ferrowline-server: error handling " << req.method << " " << loggablePath(req.path)
                          << ": " << what << std::endl;
        }
        sendError(res, 500, "internal error; nothing was stored");
    });
    server.set_logger([&ctx, logMutex](const Request& req, const Response& res) {
        if (ctx.gate) ConnectionGate::requestFinished(res.get_header_value("Connection") == "close");
        if (!ctx.accessLog) return;
        std::lock_guard lock(*logMutex);
        *ctx.accessLog << req.remote_addr << " " << req.method << " " << loggablePath(req.path) << " " << res.status
                       << "\n";
        ctx.accessLog->flush();
    });

    // Only these requests have their body read; any other request that comes with one is answered
    // before a byte of it is read.
    const std::set<std::string> bodyRoutes{apiPath(endpoints::AUTH_LOGIN),      apiPath(endpoints::AUTH_REFRESH),
                                           apiPath(endpoints::ALLOWLIST),       apiPath(endpoints::HEARTBEATS),
                                           apiPath(endpoints::SYNC_LOGS),       apiPath(endpoints::TELEMETRY_ERROR),
                                           apiPath(endpoints::SECRET_SHARES)};
    server.set_pre_routing_handler([bodyRoutes](const Request& req, Response& res) {
        const auto declared = declaredLength(req.get_header_value("Content-Length"));
        const bool hasBody = req.has_header("Transfer-Encoding") || (declared && *declared > 0);
        // The console's forms read their own bodies, each under its cap, after the session is checked.
        const bool bodyRoute = bodyRoutes.contains(req.path) || isConsoleForm(req.path);
        if (!hasBody || (req.method == "POST" && bodyRoute)) return Server::HandlerResponse::Unhandled;
        closeAfterAnswer(res);
        if (req.method == "POST") {
            sendError(res, 404, "not found");
        } else {
            sendError(res, 400, "this request takes no body");
        }
        return Server::HandlerResponse::Handled;
    });

    // A handler that needs a signed-in agent and a JSON body: the token is checked before the
    // body is read, and the body is read under the route's cap.
    auto authedJson = [&ctx](std::size_t cap, auto handler) {
        return [&ctx, cap, handler](const Request& req, Response& res, const httplib::ContentReader& reader) {
            const auto token = bearerToken(req);
            const auto who = token ? ctx.accounts.validateAccess(*token) : std::nullopt;
            if (!who) {
                refuseBeforeBody(req, res, reader);
                return sendUnauthorized(res);
            }
            const auto text = readBody(req, res, reader, cap);
            if (!text) return;
            const auto body = parseJson(*text, res);
            if (!body) return;
            handler(req, res, *body, *who);
        };
    };
    // Wraps a GET handler that needs a signed-in agent.
    auto authed = [&ctx](auto handler) {
        return [&ctx, handler](const Request& req, Response& res) {
            const auto token = bearerToken(req);
            const auto who = token ? ctx.accounts.validateAccess(*token) : std::nullopt;
            if (!who) return sendUnauthorized(res);
            handler(req, res, *who);
        };
    };

    // For load balancers: no bearer, and only whether the database answers.
    server.Get("/healthz", [&ctx](const Request&, Response& res) {
        try {
            ctx.database.ping();
        } catch (const std::exception&) {
            res.set_header("Retry-After", "5");
            return sendError(res, 503, "the database is unavailable");
        }
        sendJson(res, 200, json{{"status", "ok"}});
    });

    // --- sign-in ---
    // Every form carries a token the server signed, bound to a random value in a SameSite=Strict,
    // HttpOnly cookie and to the time the form was made: another site can make a browser post the
    // form, but cannot read the cookie, make the browser send it with its post, or make a token
    // that matches it. (The page sets no-referrer, so browsers send "Origin: null" here; the origin
    // decides nothing.)
    auto showLoginForm = [&ctx](Response& res, int status, std::string_view error, std::string_view username,
                                std::string_view state) {
        const auto binding = newToken();
        const auto csrf = ctx.signer.formToken(binding);
        res.status = status;
        res.set_header("Content-Security-Policy", std::string(LOGIN_PAGE_CSP));
        res.set_header("Set-Cookie", std::string(CSRF_COOKIE) + "=" + binding +
                                         cookieAttributes(ctx, apiPath(endpoints::AUTH_LOGIN), FORM_LIFETIME_SECONDS));
        res.set_content(loginPage(LoginForm{error, username, csrf, state}), "text/html; charset=utf-8");
    };
    auto refuseLoginRequest = [](Response& res, std::string_view message) {
        res.status = 400;
        res.set_header("Content-Security-Policy", std::string(LOGIN_PAGE_CSP));
        res.set_content(loginRefusedPage(message), "text/html; charset=utf-8");
    };
    constexpr std::string_view CREDENTIALS_IN_ADDRESS =
        "Sign-in details must never be part of a web address. Open the sign-in page from the Ferrowline agent and "
        "type them into the form.";
    // A failed post answers with a redirect to the form (post/redirect/get): the page the browser
    // keeps is a GET, so Back and reload never offer to send the password again. What went wrong
    // travels in the address as a fixed code; the user name to fill in again in a short cookie.
    auto signInFailed = [&ctx](Response& res, std::string_view code, const std::string& username,
                               const std::string& state, long long waitSeconds) {
        std::string location = apiPath(endpoints::AUTH_LOGIN) + "?error=" + std::string(code);
        if (waitSeconds > 0) {
            res.set_header("Retry-After", std::to_string(waitSeconds));
            location += "&wait=" + std::to_string(waitSeconds);
        }
        if (!state.empty()) location += "&state=" + state;  // checked: URL-safe characters only
        if (AccountStore::isValidUsername(username)) {
            res.set_header("Set-Cookie", std::string(NAME_COOKIE) + "=" + username +
                                             cookieAttributes(ctx, apiPath(endpoints::AUTH_LOGIN), 300));
        }
        res.set_redirect(location, 303);
    };
    server.Get(apiPath(endpoints::AUTH_LOGIN), [&ctx, showLoginForm, refuseLoginRequest, CREDENTIALS_IN_ADDRESS](
                                                   const Request& req, Response& res) {
        if (req.has_param("password") || req.has_param("username")) return refuseLoginRequest(res, CREDENTIALS_IN_ADDRESS);
        const auto state = req.get_param_value("state");
        if (!isValidState(state)) return refuseLoginRequest(res, "This sign-in link is damaged. Start the sign-in again from the Ferrowline agent.");
        const auto error = req.get_param_value("error");
        std::string message;
        if (error == "incorrect") {
            message = "Incorrect user name or password.";
        } else if (error == "expired") {
            message = "This sign-in form has expired or was sent from another page. Enter your password again.";
        } else if (error == "wait") {
            const auto wait = req.get_param_value("wait");
            const bool number = !wait.empty() && wait.size() <= 4 &&
                                std::all_of(wait.begin(), wait.end(), [](char c) { return c >= '0' && c <= '9'; });
            message = number ? "Too many failed sign-ins. Wait " + wait + " seconds and try again."
                             : std::string("Too many failed sign-ins. Wait a minute and try again.");
        }
        auto username = message.empty() ? std::string() : cookieValue(req, NAME_COOKIE);
        if (!AccountStore::isValidUsername(username)) username.clear();
        showLoginForm(res, 200, message, username, state);
        if (!username.empty()) {
            res.set_header("Set-Cookie", std::string(NAME_COOKIE) + "=" + cookieAttributes(ctx, apiPath(endpoints::AUTH_LOGIN), 0));
        }
    });
    server.Post(apiPath(endpoints::AUTH_LOGIN), [&ctx, signInFailed, refuseLoginRequest, CREDENTIALS_IN_ADDRESS](
                                                    const Request& req, Response& res,
                                                    const httplib::ContentReader& reader) {
        if (req.has_param("password") || req.has_param("username")) {
            refuseBeforeBody(req, res, reader);
            return refuseLoginRequest(res, CREDENTIALS_IN_ADDRESS);
        }
        const auto text = readBody(req, res, reader, body_cap::LOGIN_FORM);
        if (!text) return;
        httplib::Params form;
        httplib::detail::parse_query_text(*text, form);
        auto field = [&form](const char* name) {
            const auto it = form.find(name);
            return it == form.end() ? std::string() : it->second;
        };
        const auto username = field("username");
        const auto password = field("password");
        const auto state = field("state");
        if (!isValidState(state)) return refuseLoginRequest(res, "This sign-in link is damaged. Start the sign-in again from the Ferrowline agent.");
        if (!ctx.signer.checkFormToken(field("csrf"), cookieValue(req, CSRF_COOKIE),
                                       std::chrono::seconds(FORM_LIFETIME_SECONDS))) {
            return signInFailed(res, "expired", username, state, 0);
        }
        // A browser that signed in as this user before is counted on its own, apart from its address.
        const auto device = ctx.signer.checkDeviceCookie(cookieValue(req, DEVICE_COOKIE), username);
        const auto attempt = ctx.throttle.reserve(req.remote_addr, username, device);
        if (!attempt.allowed) {
            return signInFailed(res, "wait", username, state, attempt.retryAfter.count());
        }
        const auto userId = (AccountStore::isValidUsername(username) && !password.empty() && password.size() <= 1024)
                                ? ctx.accounts.authenticate(username, password)
                                : std::nullopt;
        if (!userId) return signInFailed(res, "incorrect", username, state, 0);
        ctx.throttle.succeeded(req.remote_addr, username, device);
        const auto tokens = ctx.accounts.createSession(*userId);
        std::string link = std::string(endpoints::URL_SCHEME) + "://auth?token=" +
                           httplib::detail::encode_query_param(tokens.accessToken) +
                           "&refreshToken=" + httplib::detail::encode_query_param(tokens.refreshToken);
        if (!state.empty()) link += "&state=" + state;
        // The browser goes on to a page of ours that opens the agent and stays on screen; the tokens
        // travel in a one-time hand-off bound to this browser, never in an address it keeps.
        const auto handoff = ctx.handoff.put(std::move(link));
        res.set_header("Set-Cookie", std::string(HANDOFF_COOKIE) + "=" + handoff +
                                         cookieAttributes(ctx, apiPath(endpoints::AUTH_LOGIN), 120));
        res.set_header("Set-Cookie", std::string(DEVICE_COOKIE) + "=" + ctx.signer.deviceCookie(username) +
                                         cookieAttributes(ctx, apiPath(endpoints::AUTH_LOGIN), DEVICE_LIFETIME_SECONDS));
        res.set_redirect(apiPath(endpoints::AUTH_LOGIN) + "/complete", 303);
    });
    server.Get(apiPath(endpoints::AUTH_LOGIN) + "/complete", [&ctx](const Request& req, Response& res) {
        const auto link = ctx.handoff.take(cookieValue(req, HANDOFF_COOKIE));
        res.set_header("Content-Security-Policy", std::string(LOGIN_PAGE_CSP));
        res.set_header("Set-Cookie", std::string(HANDOFF_COOKIE) + "=" + cookieAttributes(ctx, apiPath(endpoints::AUTH_LOGIN), 0));
        res.set_content(signInCompletePage(link ? std::optional<std::string_view>(*link) : std::nullopt),
                        "text/html; charset=utf-8");
    });
    server.Post(apiPath(endpoints::AUTH_REFRESH), [&ctx](const Request& req, Response& res,
                                                         const httplib::ContentReader& reader) {
        const auto text = readBody(req, res, reader, body_cap::REFRESH);
        if (!text) return;
        const auto body = parseJson(*text, res);
        if (!body) return;
        FieldReader r(*body, "");
        std::string token;
        if (r.requireObject()) token = r.text("token", 256, false);
        if (!r.ok()) return sendError(res, 400, r.error());
        const auto fresh = ctx.accounts.refresh(token);
        if (!fresh) return sendError(res, 401, "unauthorized: unknown token or refresh window passed; sign in again");
        sendJson(res, 200, json{{"accessToken", *fresh}});
    });

    // Signing out ends the session here too: its tokens stop working at once and cannot be renewed.
    server.Post(apiPath(endpoints::AUTH_LOGOUT), authed([&ctx](const Request&, Response& res, const Principal& who) {
        ctx.accounts.revokeSessions(who.username, who.sessionId);
        sendJson(res, 200, json{{"signedOut", true}});
    }));

    // --- configuration pulled by agents ---
    server.Get(apiPath(endpoints::TARGETING_APPS),
               authed([&ctx](const Request& req, Response& res, const Principal&) {
                   sendJsonIfChanged(req, res, ctx.config.monitoredApps());
               }));
    server.Get(apiPath(endpoints::SECRET_RULES), authed([&ctx](const Request& req, Response& res, const Principal&) {
                   sendJsonIfChanged(req, res, ctx.config.secretRules());
               }));
    server.Get(apiPath(endpoints::POLICIES), authed([&ctx](const Request& req, Response& res, const Principal&) {
                   sendJsonIfChanged(req, res, ctx.config.agentPolicies());
               }));
    server.Get(apiPath(endpoints::ALLOWLIST),
               authed([&ctx](const Request& req, Response& res, const Principal& who) {
                   sendJsonIfChanged(req, res, ctx.config.allowList(who.userId));
               }));
    server.Post(apiPath(endpoints::ALLOWLIST), authedJson(body_cap::ALLOWLIST, [&ctx](const Request&, Response& res,
                                                                                   const json& body, const Principal& who) {
        FieldReader r(body, "");
        const auto entry = checkAllowListEntry(body, "", r);
        if (!entry) return sendError(res, 400, r.error());
        const auto added = ctx.config.addAllowListEntry(*entry, who.userId, who.username);
        sendJson(res, added == AllowListAdd::created ? 201 : 200,
                 json{{"stored", added == AllowListAdd::created}, {"value", entry->value}});
    }));

    // A user takes back a value they let through; the path names it by its hash.
    server.Delete(apiPath(endpoints::ALLOWLIST) + "/([0-9a-f]{64})",
                  authed([&ctx](const Request& req, Response& res, const Principal& who) {
                      const std::string value = req.matches[1].str();
                      switch (ctx.config.removeAllowListEntry(value, who.userId)) {
                          case AllowListRemove::removed: return sendJson(res, 200, json{{"removed", true}, {"value", value}});
                          case AllowListRemove::organisation:
                              return sendError(res, 403, "the organisation allows this value; only an administrator can remove it");
                          case AllowListRemove::missing: return sendError(res, 404, "no such entry on your allow-list");
                      }
                  }));

    // --- reports from agents ---
    server.Post(apiPath(endpoints::HEARTBEATS), authedJson(body_cap::HEARTBEAT, [&ctx](const Request& req, Response& res,
                                                                                    const json& body, const Principal& who) {
        FieldReader r(body, "");
        const auto heartbeat = parseHeartbeat(r);
        if (!heartbeat) return sendError(res, 400, r.error());
        ctx.sync.recordHeartbeat(who, req.remote_addr, *heartbeat);
        sendJson(res, 200, json{{"ok", true}});
    }));
    server.Post(apiPath(endpoints::SYNC_LOGS), authedJson(body_cap::INCIDENTS, [&ctx](const Request&, Response& res,
                                                                                   const json& body, const Principal& who) {
        std::string error;
        const auto incidents = parseIncidentBatch(body, error);
        if (!incidents) return sendError(res, 400, error);
        // Committed before we answer: a 2xx means the batch is on disk.
        const auto result = ctx.sync.storeIncidents(who, *incidents);
        sendJson(res, 200, json{{"stored", result.stored}, {"duplicates", result.duplicates}});
    }));
    server.Post(apiPath(endpoints::TELEMETRY_ERROR), authedJson(body_cap::TELEMETRY, [&ctx](const Request&, Response& res,
                                                                                         const json& body, const Principal& who) {
        FieldReader r(body, "");
        const auto record = parseTelemetry(r);
        if (!record) return sendError(res, 400, r.error());
        ctx.sync.storeTelemetry(who, *record);
        sendJson(res, 200, json{{"ok", true}});
    }));

    // --- secure links ---
    server.Post(apiPath(endpoints::SECRET_SHARES), authedJson(body_cap::SECRET_SHARE, [&ctx](const Request&, Response& res,
                                                                                          const json& body, const Principal& who) {
        FieldReader r(body, "");
        const auto share = parseShare(ctx.shares.policy(), r);
        if (!share) return sendError(res, 400, r.error());
        sendJson(res, 201, json{{"document_id", ctx.shares.create(*share, who.userId)}});
    }));
    // Read once, without a bearer: whoever holds the link may open it.
    server.Get(apiPath(endpoints::SECRET_SHARES) + R"(/([^/]+))", [&ctx](const Request& req, Response& res) {
        // Link checkers probe with HEAD; only a real read may use the share up.
        if (req.method == "HEAD") {
            res.set_header("Allow", "GET");
            return sendError(res, 405, "method not allowed");
        }
        // The page proves the link's key with its hash first: a mistyped key leaves the share.
        const auto verifier = req.has_param("verifier") ? std::optional<std::string>(req.get_param_value("verifier"))
                                                        : std::nullopt;
        const auto result = ctx.shares.take(req.matches[1].str(), verifier);
        if (result.outcome == ShareTake::mistyped) {
            return sendError(res, 403, "this link is mistyped: its key does not match the secret, which is still there");
        }
        if (!result.share) return sendError(res, 404, "this secret has already been viewed or has expired");
        sendJson(res, 200, json{{"ciphertext", result.share->ciphertext}, {"iv", result.share->iv}});
    });
    server.Get(std::string(endpoints::SECURE_LINK_PREFIX) + R"(([^/]+))", [](const Request&, Response& res) {
        res.set_header("Content-Security-Policy", std::string(SHARE_PAGE_CSP));
        res.set_content(secretSharePage(), "text/html; charset=utf-8");
    });
    server.Get(R"(/help/([a-z]+))", [](const Request& req, Response& res) {
        const auto page = helpPage(req.matches[1].str());
        if (!page) return sendError(res, 404, "no such help page");
        res.set_header("Content-Security-Policy", std::string(HELP_PAGE_CSP));
        res.set_content(*page, "text/html; charset=utf-8");
    });
    server.Get("/static/secret-share.js", [](const Request&, Response& res) {
        res.set_content(std::string(secretShareScript()), "text/javascript; charset=utf-8");
    });
    server.Get("/static/ferrowline.css", [](const Request&, Response& res) {
        res.set_content(std::string(pageStyle()), "text/css; charset=utf-8");
    });

    // --- model store (no bearer: the agent fetches it like a public download) ---
    const std::string modelPrefix(endpoints::MODEL_STORE_PREFIX);
    server.Get(modelPrefix + R"(([^/]+)/manifest\.xml)", [&ctx](const Request& req, Response& res) {
        const auto xml = ctx.models.manifest(req.matches[1].str(), ctx.publicBase);
        if (!xml) return sendError(res, 404, "no manifest for this channel");
        res.set_header("Cache-Control", "no-cache");
        res.set_content(*xml, "application/xml");
    });
    server.Get(modelPrefix + R"(([^/]+)/([^/]+))", [&ctx](const Request& req, Response& res) {
        const auto path = ctx.models.archivePath(req.matches[1].str(), req.matches[2].str());
        if (!path) {
            auto content = ctx.models.archiveContent(req.matches[1].str(), req.matches[2].str());
            if (!content) return sendError(res, 404, "no such model archive");
            res.set_header("Cache-Control", "public, max-age=3600");
            res.set_content(std::move(*content), "application/zip");
            return;
        }
        auto file = std::make_shared<std::ifstream>(*path, std::ios::binary);
        std::error_code ec;
        const auto size = std::filesystem::file_size(*path, ec);
        if (!*file || ec) return sendError(res, 404, "no such model archive");
        res.set_header("Cache-Control", "public, max-age=3600");
        res.set_content_provider(size, "application/zip",
                                 [file](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                     char buf[64 * 1024];
                                     file->seekg(static_cast<std::streamoff>(offset));
                                     const auto n = std::min(length, sizeof buf);
                                     file->read(buf, static_cast<std::streamsize>(n));
                                     const auto got = file->gcount();
                                     if (got <= 0) return false;
                                     sink.write(buf, static_cast<std::size_t>(got));
                                     return true;
                                 });
    });
}

}  // namespace fl::server
