/*
 * Stands in for the network and telemetry. ScriptedHttp answers each request from a table of
 * replies keyed by URL path and keeps every request it saw; TelemetryRecorder keeps each report's
 * message and phase. Both guard their state with a mutex, so calls from several threads do not
 * race.
 */
#pragma once

// Small doubles for the model checker's tests: a scripted HTTP client for the manifest and a
// telemetry recorder.

#include "diagnostics/telemetry_reporter.h"
#include "runtime/http_client.h"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace fl::test {

struct ScriptedReply {
    std::optional<HttpResponse> response;
    TransportErrorKind errorKind = TransportErrorKind::other;
    std::string errorText;

    // A reply is either a response or, when response is empty, a transport error of errorKind with
    // errorText.
    static ScriptedReply status(int code, std::string body) { return {HttpResponse{code, std::move(body), {}}, {}, {}}; }
    static ScriptedReply error(TransportErrorKind kind, std::string text) { return {std::nullopt, kind, std::move(text)}; }
};

// Answers by URL path; a path without a route gets a transport error naming it.
class ScriptedHttp : public HttpClient {
public:
    void route(const std::string& path, ScriptedReply reply) {
        std::lock_guard lock(mutex_);
        routes_[path] = std::move(reply);
    }
    std::vector<HttpRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    std::size_t requestCount() const { return requests().size(); }

    // The reply is copied under the lock and only returned or thrown after it is released. The
    // request is recorded even when no route matches.
    Task<HttpResponse> send(HttpRequest request) override {
        std::optional<ScriptedReply> reply;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
            if (auto r = routes_.find(pathOf(request.url)); r != routes_.end()) reply = r->second;
        }
        if (!reply) throw TransportError(TransportErrorKind::other, "unscripted request " + request.url);
        if (!reply->response) throw TransportError(reply->errorKind, reply->errorText);
        co_return *reply->response;
    }

private:
    // For a URL with path /a/b.xml and query ?x=1, the search starts after the scheme's slashes,
    // finds the path's first slash and stops at the question mark, giving /a/b.xml. Without a
    // query, npos makes substr run to the end; with no slash at all the path is /.
    static std::string pathOf(const std::string& url) {
        const auto scheme = url.find("://");
        const auto slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
        if (slash == std::string::npos) return "/";
        return url.substr(slash, url.find('?', slash) - slash);
    }

    mutable std::mutex mutex_;
    std::map<std::string, ScriptedReply> routes_;
    std::vector<HttpRequest> requests_;
};

class TelemetryRecorder : public TelemetryReporter {
public:
    struct Report {
        std::string message;
        std::string phase;
    };
    void report(std::string message, std::string phase) override {
        std::lock_guard lock(mutex_);
        reports_.push_back({std::move(message), std::move(phase)});
    }
    // Clearing by phase is ignored, so reports() keeps everything reported since the last clear().
    void clearPhase(std::string) override {}
    void clearPhasePrefix(std::string) override {}
    std::vector<Report> reports() const {
        std::lock_guard lock(mutex_);
        return reports_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        reports_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<Report> reports_;
};

}  // namespace fl::test
