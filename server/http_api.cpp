#include "server/http_api.h"

#include "backend/endpoints.h"
#include "server/pages.h"

#include <httplib.h>

#include <mutex>

namespace fl::server {
namespace {

using json = nlohmann::json;
using httplib::Request;
using httplib::Response;

std::string apiPath(std::string_view endpoint) { return std::string(endpoints::API_PREFIX) + std::string(endpoint); }

void sendJson(Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

void sendError(Response& res, int status, std::string_view message) {
    sendJson(res, status, json{{"error", message}});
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

std::optional<json> parseBody(const Request& req, Response& res) {
    auto body = json::parse(req.body, nullptr, false);
    if (body.is_discarded()) {
        sendError(res, 400, "body: not valid JSON");
        return std::nullopt;
    }
    return body;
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
    server.set_payload_max_length(MAX_REQUEST_BYTES);
    server.set_default_headers({{"X-Content-Type-Options", "nosniff"},
                                {"Referrer-Policy", "no-referrer"},
                                {"Cache-Control", "no-store"}});

    server.set_error_handler([](const Request&, Response& res) {
        if (!res.body.empty()) return;
        std::string reason;
        switch (res.status) {
            case 404: reason = "not found"; break;
            case 405: reason = "method not allowed"; break;
            case 413: reason = "request too large (limit " + std::to_string(MAX_REQUEST_BYTES) + " bytes)"; break;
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
    if (ctx.accessLog) {
        auto* log = ctx.accessLog;
        server.set_logger([log, logMutex](const Request& req, const Response& res) {
            std::lock_guard lock(*logMutex);
            *log << req.remote_addr << " " << req.method << " " << loggablePath(req.path) << " " << res.status << "\n";
            log->flush();
        });
    }

    // Wraps a handler that needs a signed-in agent.
    auto authed = [&ctx](auto handler) {
        return [&ctx, handler](const Request& req, Response& res) {
            const auto token = bearerToken(req);
            const auto who = token ? ctx.accounts.validateAccess(*token) : std::nullopt;
            if (!who) return sendUnauthorized(res);
            handler(req, res, *who);
        };
    };

    // --- sign-in ---
    server.Get(apiPath(endpoints::AUTH_LOGIN), [](const Request&, Response& res) {
        res.set_header("Content-Security-Policy", std::string(LOGIN_PAGE_CSP));
        res.set_content(loginPage("", ""), "text/html; charset=utf-8");
    });
    server.Post(apiPath(endpoints::AUTH_LOGIN), [&ctx](const Request& req, Response& res) {
        res.set_header("Content-Security-Policy", std::string(LOGIN_PAGE_CSP));
        const auto username = req.get_param_value("username");
        const auto password = req.get_param_value("password");
        if (ctx.throttle.isBlocked(req.remote_addr, username)) {
            res.status = 429;
            res.set_header("Retry-After", "300");
            res.set_content(loginPage("Too many failed sign-ins. Wait a few minutes and try again.", username),
                            "text/html; charset=utf-8");
            return;
        }
        const auto userId = (AccountStore::isValidUsername(username) && !password.empty() && password.size() <= 1024)
                                ? ctx.accounts.authenticate(username, password)
                                : std::nullopt;
        if (!userId) {
            ctx.throttle.recordFailure(req.remote_addr, username);
            res.status = 401;
            res.set_content(loginPage("Incorrect user name or password.", username), "text/html; charset=utf-8");
            return;
        }
        ctx.throttle.recordSuccess(username);
        const auto tokens = ctx.accounts.createSession(*userId);
        const std::string link = std::string(endpoints::URL_SCHEME) + "://auth?token=" +
                                 httplib::detail::encode_query_param(tokens.accessToken) +
                                 "&refreshToken=" + httplib::detail::encode_query_param(tokens.refreshToken);
        res.set_redirect(link, 303);
    });
    server.Post(apiPath(endpoints::AUTH_REFRESH), [&ctx](const Request& req, Response& res) {
        const auto body = parseBody(req, res);
        if (!body) return;
        FieldReader r(*body, "");
        std::string token;
        if (r.requireObject()) token = r.text("token", 256, false);
        if (!r.ok()) return sendError(res, 400, r.error());
        const auto fresh = ctx.accounts.refresh(token);
        if (!fresh) return sendError(res, 401, "unauthorized: unknown token or refresh window passed; sign in again");
        sendJson(res, 200, json{{"accessToken", *fresh}});
    });

    // --- configuration pulled by agents ---
    server.Get(apiPath(endpoints::TARGETING_APPS),
               authed([&ctx](const Request&, Response& res, const Principal&) { sendJson(res, 200, ctx.config.monitoredApps()); }));
    server.Get(apiPath(endpoints::SECRET_RULES),
               authed([&ctx](const Request&, Response& res, const Principal&) { sendJson(res, 200, ctx.config.secretRules()); }));
    server.Get(apiPath(endpoints::ALLOWLIST),
               authed([&ctx](const Request&, Response& res, const Principal&) { sendJson(res, 200, ctx.config.allowList()); }));
    server.Post(apiPath(endpoints::ALLOWLIST), authed([&ctx](const Request& req, Response& res, const Principal& who) {
        const auto body = parseBody(req, res);
        if (!body) return;
        FieldReader r(*body, "");
        const auto entry = checkAllowListEntry(*body, "", r);
        if (!entry) return sendError(res, 400, r.error());
        const auto added = ctx.config.addAllowListEntry(*entry, who.username);
        sendJson(res, added == AllowListAdd::created ? 201 : 200,
                 json{{"stored", added == AllowListAdd::created}, {"value", entry->value}});
    }));

    // --- reports from agents ---
    server.Post(apiPath(endpoints::HEARTBEATS), authed([&ctx](const Request& req, Response& res, const Principal& who) {
        const auto body = parseBody(req, res);
        if (!body) return;
        FieldReader r(*body, "");
        const auto heartbeat = parseHeartbeat(r);
        if (!heartbeat) return sendError(res, 400, r.error());
        ctx.sync.recordHeartbeat(who, req.remote_addr, *heartbeat);
        sendJson(res, 200, json{{"ok", true}});
    }));
    server.Post(apiPath(endpoints::SYNC_LOGS), authed([&ctx](const Request& req, Response& res, const Principal& who) {
        const auto body = parseBody(req, res);
        if (!body) return;
        std::string error;
        const auto incidents = parseIncidentBatch(*body, error);
        if (!incidents) return sendError(res, 400, error);
        // Committed before we answer: a 2xx means the batch is on disk.
        const auto result = ctx.sync.storeIncidents(who, *incidents);
        sendJson(res, 200, json{{"stored", result.stored}, {"duplicates", result.duplicates}});
    }));
    server.Post(apiPath(endpoints::TELEMETRY_ERROR), authed([&ctx](const Request& req, Response& res, const Principal& who) {
        const auto body = parseBody(req, res);
        if (!body) return;
        FieldReader r(*body, "");
        const auto record = parseTelemetry(r);
        if (!record) return sendError(res, 400, r.error());
        ctx.sync.storeTelemetry(who, *record);
        sendJson(res, 200, json{{"ok", true}});
    }));

    // --- secure links ---
    server.Post(apiPath(endpoints::SECRET_SHARES), authed([&ctx](const Request& req, Response& res, const Principal& who) {
        const auto body = parseBody(req, res);
        if (!body) return;
        FieldReader r(*body, "");
        const auto share = parseShare(ctx.shares.policy(), r);
        if (!share) return sendError(res, 400, r.error());
        sendJson(res, 201, json{{"document_id", ctx.shares.create(*share, who.userId)}});
    }));
    // Read once, without a bearer: whoever holds the link may open it.
    server.Get(apiPath(endpoints::SECRET_SHARES) + R"(/([^/]+))", [&ctx](const Request& req, Response& res) {
        const auto share = ctx.shares.take(req.matches[1].str());
        if (!share) return sendError(res, 404, "this secret has already been viewed or has expired");
        sendJson(res, 200, json{{"ciphertext", share->ciphertext}, {"iv", share->iv}});
    });
    server.Get(std::string(endpoints::SECURE_LINK_PREFIX) + R"(([^/]+))", [](const Request&, Response& res) {
        res.set_header("Content-Security-Policy", std::string(SHARE_PAGE_CSP));
        res.set_content(secretSharePage(), "text/html; charset=utf-8");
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
        const auto xml = ctx.models.manifest(req.matches[1].str(), ctx.publicBase(req));
        if (!xml) return sendError(res, 404, "no manifest for this channel");
        res.set_header("Cache-Control", "no-cache");
        res.set_content(*xml, "application/xml");
    });
    server.Get(modelPrefix + R"(([^/]+)/([^/]+))", [&ctx](const Request& req, Response& res) {
        const auto path = ctx.models.archivePath(req.matches[1].str(), req.matches[2].str());
        if (!path) return sendError(res, 404, "no such model archive");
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
