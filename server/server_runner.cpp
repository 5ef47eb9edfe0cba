/*
 * Runs the HTTP(S) server. serve opens storage, builds the stores on it and sets up an httplib
 * server behind a ConnectionGate, with TLS when a certificate is given. It then binds, installs
 * the API, console and update-feed routes, and blocks in the gate until SIGINT or SIGTERM. The
 * stop signals are blocked before any thread starts, and one dedicated thread takes them with
 * sigwait. The helpers check the listen address and the public URL that links are built from.
 */
#include "server/server_runner.h"

#include "server/admin_console.h"

#include "server/connection_gate.h"
#include "server/http_api.h"
#include "server/update_feed.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>

#include <iostream>
#include <thread>

namespace fl::server {
namespace {

std::string hostForUrl(const std::string& host) {
    // An IPv6 literal needs brackets in a URL: "::1" gives "[::1]".
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

bool isHostChar(char c) {
    // ':', '[' and ']' allow a port and a bracketed IPv6 literal; '@' is absent, so user info is
    // refused.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == ':' || c == '[' || c == ']';
}

bool isPathChar(char c) {
    // No '?', '#', '@' or spaces, so a query or fragment is refused.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_' || c == '~' || c == '/' || c == '%';
}

}  // namespace

bool isWildcardHost(const std::string& host) {
    if (host.empty()) return true;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_UNSPECIFIED(&v6);
    in_addr v4{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return v4.s_addr == INADDR_ANY;
    return false;
}

std::optional<std::string> normalizePublicUrl(std::string_view url) {
    std::string_view rest;
    if (url.starts_with("https://")) {
        rest = url.substr(8);
    } else if (url.starts_with("http://")) {
        rest = url.substr(7);
    } else {
        return std::nullopt;
    }
    const auto slash = rest.find('/');
    // The host part runs to the first '/' and includes any port.
    const auto host = rest.substr(0, slash);
    const auto path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // A leading or trailing ':' means an empty host or an empty port.
    if (host.empty() || host.size() > 255 || host.front() == ':' || host.back() == ':') return std::nullopt;
    for (char c : host) {
        if (!isHostChar(c)) return std::nullopt;
    }
    for (char c : path) {
        if (!isPathChar(c)) return std::nullopt;
    }
    std::string normalized(url);
    while (normalized.back() == '/') normalized.pop_back();
    return normalized;
}

bool parseListen(std::string_view text, std::string& host, int& port) {
    // Splits at the last colon, so "[::1]:8080" gives "[::1]" and "8080"; ":8080" with no host is
    // refused.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    std::string_view h = text.substr(0, colon);
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    const auto p = text.substr(colon + 1);
    // At most five digits keeps value from overflowing before the range check; "0" passes, and
    // serve then asks for any free port.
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
    // Masked before any thread starts, so every thread created later inherits the mask and the
    // signals reach only sigwait.
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    std::unique_ptr<Database> db;
    try {
        auto storage = options.storage;
        // The data folder is passed on only for file storage; with a database URL it stays as the
        // options had it.
        if (storage.databaseUrl.empty()) storage.dataDir = options.dataDir;
        // A connection per request thread, so no request waits for another's connection.
        storage.connections = options.connections.threads;
        db = openStorage(storage);
    } catch (const std::exception& e) {
        // The message names whichever kind of storage was asked for.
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

    auto server = std::make_unique<httplib::Server>();
    const bool tls = options.tlsCert.has_value();
    // Idle connections wait in the gate, not in a thread, for as long as the header time.
    server->set_keep_alive_timeout(std::chrono::duration_cast<std::chrono::seconds>(options.connections.headerTimeout).count());
    server->set_keep_alive_max_count(1000);
    ConnectionGate gate(*server, options.connections);
    if (tls) {
        std::string problem;
        if (!gate.useTls(*options.tlsCert, *options.tlsKey, problem)) {
            err << "ferrowline-server: " << problem << "\n";
            return 1;
        }
    }

    int port = options.listenPort;
    if (port == 0) {
        // Port 0 lets the system pick a free port, and the chosen one goes into the printed URL.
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
    // Links we hand out are built from configuration only, never from what a client sent (its Host
    // header): the options refuse a wildcard listen address without a public URL.
    const auto configured = normalizePublicUrl(options.publicUrl);
    const std::string publicBase = configured ? *configured : boundUrl;

    FormSigner signer(*db, now);
    // The stores and contexts are locals referenced by the routes, so they must outlive gate.run,
    // which holds this function until the server stops.
    ApiContext context{*db,    accounts, config, sync,       shares, models, throttle, *handoff, signer, publicBase,
                       options.accessLog ? &err : nullptr, &err, &gate, tls, options.modelSigningKey};
    installRoutes(*server, context);
    ConsoleSessions consoleSessions(*db, now, options.console);
    AuditLog audit(*db, now);
    ConsoleContext console{context, consoleSessions, audit};
    installConsoleRoutes(*server, console);
    installUpdateFeed(*server, options.dataDir, publicBase, options.agentPackageUrl);

    out << "listening on " << boundUrl << std::endl;

    // The thread gets its own copy of stopSignals. Whichever stop signal arrives first ends the
    // sigwait and stops the gate, which makes run return.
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
