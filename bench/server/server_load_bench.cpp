// Load run against a real ferrowline-server on 127.0.0.1: parallel agents send heartbeats and
// batches of 50 incidents for a bounded time (every fifth batch is sent twice, as an agent does
// when a response is lost). Prints throughput and latency, then checks the database: every
// accepted incident stored exactly once, every accepted heartbeat counted.
//
//   server_load [--clients N] [--seconds S]

#include "runtime/time_format.h"
#include "runtime/uuid.h"

#include <fcntl.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

struct ClientStats {
    std::vector<double> latenciesMs;
    std::size_t errors = 0;
    std::size_t heartbeatsAccepted = 0;
    std::size_t incidentsAccepted = 0;  // distinct incidents in accepted batches
    std::size_t resends = 0;
};

pid_t spawnServer(const std::vector<std::string>& args, int* stdoutFd, const char* stdinText) {
    int out[2];
    int in[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    std::vector<std::string> storage{FL_SERVER_BIN};
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, FL_SERVER_BIN, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(in[0]);
    if (stdinText) {
        [[maybe_unused]] auto n = write(in[1], stdinText, std::char_traits<char>::length(stdinText));
    }
    close(in[1]);
    if (rc != 0) {
        close(out[0]);
        return -1;
    }
    *stdoutFd = out[0];
    return pid;
}

std::string readLine(int fd, int timeoutMs) {
    std::string line;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (line.find('\n') == std::string::npos && Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[256];
        const auto n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        line.append(buf, static_cast<std::size_t>(n));
    }
    return line.substr(0, line.find('\n'));
}

int waitFor(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

json incident(const fl::Uuid& id, int n) {
    return {{"id", id.toString()},
            {"ruleId", "terminal-block-secrets"},
            {"appName", "Ferrowline Terminal"},
            {"actionTaken", n % 2 ? "Blocked submission" : "Redacted submission"},
            {"timestamp", fl::formatIso8601(fl::WallClock::now())},
            {"snippetHash", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
            {"metadata", R"({"entity_types":"API_KEY"})"},
            {"synced", false}};
}

std::int64_t queryCount(sqlite3* db, const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    std::int64_t value = -1;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
        value = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    return value;
}

double percentile(std::vector<double>& v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const auto idx = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
    return v[idx];
}

}  // namespace

int main(int argc, char** argv) {
    int clients = 8;
    double seconds = 3.0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--clients") clients = std::max(1, std::atoi(argv[i + 1]));
        if (a == "--seconds") seconds = std::max(0.5, std::atof(argv[i + 1]));
    }

    char dirTemplate[] = "/tmp/fl-server-bench-XXXXXX";
    if (!mkdtemp(dirTemplate)) return 1;
    const std::filesystem::path dir = std::filesystem::path(dirTemplate) / "data";

    int fd = -1;
    pid_t adder = spawnServer({"--data-dir", dir.string(), "user", "add", "bench", "--password-stdin"}, &fd, "bench-pw\n");
    if (adder < 0 || waitFor(adder) != 0) {
        std::fprintf(stderr, "server_load: cannot add the user\n");
        return 1;
    }
    close(fd);
    // Every simulated agent comes from 127.0.0.1: give that address room for all of them.
    pid_t server = spawnServer({"--data-dir", dir.string(), "--listen", "127.0.0.1:0", "--threads",
                                std::to_string(clients + 4), "--max-connections-per-address",
                                std::to_string(clients * 2 + 8)},
                               &fd, nullptr);
    const auto first = readLine(fd, 20000);
    close(fd);
    const auto colon = first.rfind(':');
    if (server < 0 || first.rfind("listening on http://127.0.0.1:", 0) != 0) {
        std::fprintf(stderr, "server_load: server did not start (%s)\n", first.c_str());
        if (server > 0) kill(server, SIGTERM);
        return 1;
    }
    const int port = std::stoi(first.substr(colon + 1));

    // One sign-in per simulated agent, so each is its own device.
    std::vector<std::string> tokens;
    for (int c = 0; c < clients; ++c) {
        httplib::Client http("127.0.0.1", port);
        // The browser's steps: the form with its token and cookie, the post, the completion page.
        auto form = http.Get("/api/auth/login");
        const auto csrfAt = form ? form->body.find("name=\"csrf\" value=\"") : std::string::npos;
        if (csrfAt == std::string::npos) {
            std::fprintf(stderr, "server_load: no sign-in form\n");
            kill(server, SIGTERM);
            return 1;
        }
        const auto csrf = form->body.substr(csrfAt + std::strlen("name=\"csrf\" value=\""), 64);
        const auto formCookie = form->get_header_value("Set-Cookie");
        auto res = http.Post("/api/auth/login", httplib::Headers{{"Cookie", formCookie.substr(0, formCookie.find(';'))}},
                             httplib::Params{{"username", "bench"}, {"password", "bench-pw"}, {"csrf", csrf}});
        const auto handoff = res ? res->get_header_value("Set-Cookie") : std::string();
        auto done = http.Get("/api/auth/login/complete",
                             httplib::Headers{{"Cookie", handoff.substr(0, handoff.find(';'))}});
        if (!res || res->status != 303 || !done || done->status != 200 || done->body.find("ferrowline://auth?token=") == std::string::npos) {
            std::fprintf(stderr, "server_load: sign-in failed\n");
            kill(server, SIGTERM);
            return 1;
        }
        const auto loc = done->body.substr(done->body.find("ferrowline://auth?token="));
        const auto at = loc.find("token=") + 6;
        tokens.push_back(loc.substr(at, loc.find('&', at) - at));
    }

    const json heartbeat{{"hostname", "Linux"}, {"agentVersion", "0.1.0"}, {"policyVersion", "1"}, {"osVersion", "bench"}};
    std::vector<ClientStats> stats(static_cast<std::size_t>(clients));
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            auto& s = stats[static_cast<std::size_t>(c)];
            httplib::Client http("127.0.0.1", port);
            http.set_keep_alive(true);
            http.set_tcp_nodelay(true);
            http.set_read_timeout(30);
            const httplib::Headers auth{{"Authorization", "Bearer " + tokens[static_cast<std::size_t>(c)]}};
            auto timed = [&](const std::string& path, const std::string& body) {
                const auto t0 = Clock::now();
                auto res = http.Post(path.c_str(), auth, body, "application/json");
                s.latenciesMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
                const bool ok = res && res->status >= 200 && res->status < 300;
                if (!ok) ++s.errors;
                return ok;
            };
            int batchNo = 0;
            while (Clock::now() < end) {
                if (timed("/api/sync/heartbeats", heartbeat.dump())) ++s.heartbeatsAccepted;
                json batch = json::array();
                for (int i = 0; i < 50; ++i) batch.push_back(incident(fl::makeTimeOrderedUUID(fl::WallClock::now()), i));
                const auto body = batch.dump();
                if (timed("/api/sync/logs", body)) s.incidentsAccepted += 50;
                if (++batchNo % 5 == 0) {
                    timed("/api/sync/logs", body);
                    ++s.resends;
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

    kill(server, SIGTERM);
    waitFor(server);

    std::vector<double> all;
    std::size_t errors = 0, heartbeats = 0, incidents = 0, resends = 0;
    for (auto& s : stats) {
        all.insert(all.end(), s.latenciesMs.begin(), s.latenciesMs.end());
        errors += s.errors;
        heartbeats += s.heartbeatsAccepted;
        incidents += s.incidentsAccepted;
        resends += s.resends;
    }
    const auto requests = all.size();
    const double p50 = percentile(all, 0.50);
    const double p99 = percentile(all, 0.99);
    const double maxMs = all.empty() ? 0 : all.back();

    sqlite3* db = nullptr;
    const auto dbPath = (dir / "ferrowline-server.sqlite").string();
    std::int64_t storedIncidents = -1, storedHeartbeats = -1, devices = -1;
    if (sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        storedIncidents = queryCount(db, "SELECT COUNT(*) FROM incidents");
        storedHeartbeats = queryCount(db, "SELECT COALESCE(SUM(heartbeats), 0) FROM devices");
        devices = queryCount(db, "SELECT COUNT(*) FROM devices");
    }
    sqlite3_close(db);
    std::error_code ec;
    std::filesystem::remove_all(dirTemplate, ec);

    std::printf("server_load: %d clients for %.1f s on 127.0.0.1 (heartbeat + batch of 50 incidents, every 5th batch sent twice)\n",
                clients, elapsed);
    std::printf("  requests      %zu (%.0f requests/s, %.0f incidents/s accepted)\n", requests,
                static_cast<double>(requests) / elapsed, static_cast<double>(incidents) / elapsed);
    std::printf("  latency       p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", p50, p99, maxMs);
    std::printf("  errors        %zu\n", errors);
    std::printf("  incidents     %zu accepted, %lld stored (%zu batches re-sent)\n", incidents,
                static_cast<long long>(storedIncidents), resends);
    std::printf("  heartbeats    %zu accepted, %lld recorded on %lld devices\n", heartbeats,
                static_cast<long long>(storedHeartbeats), static_cast<long long>(devices));
    const bool lost = storedIncidents != static_cast<std::int64_t>(incidents) ||
                      storedHeartbeats != static_cast<std::int64_t>(heartbeats) || devices != clients;
    std::printf("  verdict       %s\n", errors == 0 && !lost ? "no errors, nothing lost, nothing stored twice"
                                                             : "FAILED: errors or stored counts differ");
    return errors == 0 && !lost ? 0 : 1;
}
