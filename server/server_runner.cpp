#include "server/server_runner.h"

#include "server/connection_gate.h"
#include "server/http_api.h"
#include "server/update_feed.h"

#include <httplib.h>
#include <signal.h>

#include <iostream>
#include <thread>

namespace fl::server {
namespace {

bool isWildcard(const std::string& host) { return host == "0.0.0.0" || host == "::" || host.empty(); }

std::string hostForUrl(const std::string& host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// A Host header we are willing to echo into a download link.
bool isPlainHost(const std::string& host) {
    if (host.empty() || host.size() > 255) return false;
    for (char c : host) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '-' || c == ':' || c == '[' || c == ']';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

bool parseListen(std::string_view text, std::string& host, int& port) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    std::string_view h = text.substr(0, colon);
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    const auto p = text.substr(colon + 1);
    if (p.empty() || p.size() > 5) return false;
    int value = 0;
    for (char c : p) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    if (value > 65535) return false;
    host = std::string(h);
    port = value;
    return true;
}

int serve(const ServerOptions& options, std::ostream& out, std::ostream& err) {
    // Block the stop signals in every thread; one thread waits for them below.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    std::unique_ptr<Database> db;
    try {
        auto storage = options.storage;
        if (storage.databaseUrl.empty()) storage.dataDir = options.dataDir;
        // A connection per request thread, so no request waits for another's connection.
        storage.connections = options.connections.threads;
        db = openStorage(storage);
    } catch (const std::exception& e) {
        if (options.storage.databaseUrl.empty()) {
            err << "ferrowline-server: cannot open data folder " << options.dataDir << ": " << e.what() << "\n";
        } else {
            err << "ferrowline-server: cannot open the database: " << e.what() << "\n";
        }
        return 1;
    }
    NowFn now = [] { return WallClock::now(); };
    AccountStore accounts(*db, now, options.tokens);
    ConfigStore config(*db, now);
    SyncStore sync(*db, now);
    ShareStore shares(*db, now, options.shares);
    // Beside SQLite the archives are files of the data folder; a shared database holds them itself.
    auto models = db->dialect() == Dialect::sqlite ? ModelStore(options.dataDir) : ModelStore(*db);
    LoginThrottle throttle(*db, now, options.throttle);
    auto handoff = db->dialect() == Dialect::sqlite ? std::make_unique<SignInHandoff>(now)
                                                    : std::make_unique<SignInHandoff>(*db, now);

    std::unique_ptr<httplib::Server> server;
    const bool tls = options.tlsCert.has_value();
    if (tls) {
        auto ssl = std::make_unique<httplib::SSLServer>(options.tlsCert->c_str(), options.tlsKey->c_str());
        if (!ssl->is_valid()) {
            err << "ferrowline-server: cannot load the TLS certificate or key\n";
            return 1;
        }
        server = std::move(ssl);
    } else {
        server = std::make_unique<httplib::Server>();
    }
    server->set_keep_alive_max_count(1000);
    server->set_tcp_nodelay(true);
    ConnectionGate gate(*server, options.connections, tls);

    int port = options.listenPort;
    if (port == 0) {
        port = server->bind_to_any_port(options.listenHost);
        if (port <= 0) {
            err << "ferrowline-server: cannot listen on " << options.listenHost << "\n";
            return 1;
        }
    } else if (!server->bind_to_port(options.listenHost, port)) {
        err << "ferrowline-server: cannot listen on " << options.listenHost << ":" << port << "\n";
        return 1;
    }
    const std::string scheme = tls ? "https" : "http";
    const std::string boundUrl = scheme + "://" + hostForUrl(options.listenHost) + ":" + std::to_string(port);
    std::string configured = options.publicUrl;
    while (!configured.empty() && configured.back() == '/') configured.pop_back();

    ApiContext context{*db, accounts, config, sync, shares, models, throttle, *handoff,
                       [configured, boundUrl, scheme, wildcard = isWildcard(options.listenHost)](const httplib::Request& req) {
                           if (!configured.empty()) return configured;
                           if (!wildcard) return boundUrl;
                           const auto host = req.get_header_value("Host");
                           return isPlainHost(host) ? scheme + "://" + host : boundUrl;
                       },
                       options.accessLog ? &err : nullptr, &err, &gate, tls};
    installRoutes(*server, context);
    installUpdateFeed(*server, options.dataDir, context.publicBase, options.agentPackageUrl);

    out << "listening on " << boundUrl << std::endl;

    std::thread signalWaiter([&gate, stopSignals] {
        int sig = 0;
        sigwait(&stopSignals, &sig);
        gate.stop();
    });
    const bool ok = gate.run();
    // Wake the waiter if listening ended on its own.
    pthread_kill(signalWaiter.native_handle(), SIGTERM);
    signalWaiter.join();
    return ok ? 0 : 1;
}

}  // namespace fl::server
