// Load generator for ferrowline-server on 127.0.0.1. Two modes:
//
//   server_load --agents N[,N...] [--seconds S] [--store sqlite|postgres] [--instances K] [--workers W]
//     plays N agents with the real cadence: every 30 s an agent wakes, opens a connection, sends its
//     heartbeat and pulls the secret rules and the allow-list; once an hour it pulls the monitored
//     apps; one wake in 20 uploads a few incidents, one in 500 a burst of 50, and a fifth of the
//     uploads are sent twice (an answer lost on the way); one wake in 1,000 creates a secure link that
//     its recipient opens through the other instance. With --instances 2 (PostgreSQL only) agents
//     are spread over two servers on one database, as behind a load balancer. Each N gets a fresh
//     store; the run prints requests/s, p50/p99/max latency, errors, how late wakes started, and
//     incidents accepted against those stored, and says whether the setup held N agents with p99
//     under 200 ms. A request that finds its keep-alive connection closed under it is sent again
//     on a new one, as the agents' libcurl does, and counted.
//
//   server_load --flood C [--seconds S] [--store ...]
//     C clients send, back to back on one keep-alive connection each, a heartbeat and a batch of 50
//     incidents in turn (every fifth batch twice): the most a store can write.
//
// Signing 20,000 agents in through the form would run scrypt 20,000 times, so the agents' sign-ins
// (sessions and tokens, as the sign-in makes them) are written straight into the store first; one
// sign-in through the form checks that path.

#include "postgres_cluster.h"
#include "server_process.h"

#include "runtime/hash.h"
#include "runtime/time_format.h"
#include "runtime/uuid.h"
#include "server/database.h"
#include "server/storage.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <queue>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
using fl::test::PostgresCluster;
using fl::test::ServerProcess;

constexpr auto WAKE_PERIOD = std::chrono::seconds(30);
constexpr auto TARGETS_PERIOD = std::chrono::seconds(3600);

struct Options {
    std::vector<int> agents;
    int flood = 0;
    double seconds = 35;  // every agent wakes at least once
    bool postgres = false;
    int instances = 1;
    int workers = 64;
};

// The store and the servers of one run.
class Setup {
public:
    Setup(const Options& o) : temp_() {
        if (o.postgres) {
            // PostgreSQL's own defaults: every commit reaches the disk, as SQLite's do here.
            cluster_ = PostgresCluster::start(true);
            const auto url = cluster_->createDatabase();
            storeArgs_ = {"--database", url, "--database-password-file", cluster_->passwordFile().string()};
            storage_.databaseUrl = url;
            std::ifstream in(cluster_->passwordFile());
            std::string password;
            std::getline(in, password);
            storage_.databasePassword = password;
        } else {
            storeArgs_ = {"--data-dir", (temp_.path() / "data").string()};
            storage_.dataDir = temp_.path() / "data";
        }
        fl::test::addUser(storeArgs_, "bench", "bench-pw");
        for (int i = 0; i < o.instances; ++i) {
            auto args = storeArgs_;
            // Every simulated agent comes from 127.0.0.1: give that address room for all of them.
            args.insert(args.end(), {"--max-connections-per-address", "8192", "--max-connections", "8192"});
            servers_.push_back(std::make_unique<ServerProcess>(temp_.path() / ("instance" + std::to_string(i)), args));
        }
        fl::test::signIn(*servers_.front(), "bench", "bench-pw");
        storage_.connections = 2;
        db_ = fl::server::openStorage(storage_);
    }
    ~Setup() {
        db_.reset();
        servers_.clear();
        if (cluster_) cluster_->destroy();
    }

    // N signed-in devices of the bench user, each with its own access token.
    std::vector<std::string> seedDevices(int n) {
        std::vector<std::string> tokens;
        const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        db_->transaction([&](fl::server::Connection& c) {
            for (int i = 0; i < n; ++i) {
                const auto token = fl::sha256Hex(std::to_string(i) + "-" + std::to_string(now)).substr(0, 64);
                fl::server::Statement session(c,
                                              "INSERT INTO sessions (user_id, created_at, refresh_token_hash) VALUES "
                                              "((SELECT id FROM users WHERE username = 'bench'), ?, ?) RETURNING id");
                session.bind(1, static_cast<std::int64_t>(now)).bind(2, fl::sha256Hex("refresh-" + token));
                session.step();
                const auto id = session.integer(0);
                while (session.step()) {
                }
                fl::server::Statement access(c,
                                             "INSERT INTO access_tokens (token_hash, session_id, issued_at, expires_at, "
                                             "refresh_until) VALUES (?, ?, ?, ?, ?)");
                access.bind(1, fl::sha256Hex(token)).bind(2, id).bind(3, static_cast<std::int64_t>(now));
                access.bind(4, static_cast<std::int64_t>(now + 86'400'000)).bind(5, static_cast<std::int64_t>(now + 86'400'000));
                access.step();
                tokens.push_back(token);
            }
        });
        return tokens;
    }

    std::int64_t count(const char* sql) {
        return db_->read([&](fl::server::Connection& c) {
            fl::server::Statement s(c, sql);
            s.step();
            return s.integer(0);
        });
    }

    const ServerProcess& server(std::size_t i) const { return *servers_[i % servers_.size()]; }
    std::size_t instances() const { return servers_.size(); }

private:
    fl::test::TempDir temp_;
    std::unique_ptr<PostgresCluster> cluster_;
    std::vector<std::string> storeArgs_;
    fl::server::StorageOptions storage_;
    std::vector<std::unique_ptr<ServerProcess>> servers_;
    std::unique_ptr<fl::server::Database> db_;
};

json incident(int n) {
    return {{"id", fl::makeTimeOrderedUUID(fl::WallClock::now()).toString()},
            {"ruleId", "terminal-block-secrets"},
            {"appName", "Ferrowline Terminal"},
            {"actionTaken", n % 2 ? "Blocked submission" : "Redacted submission"},
            {"timestamp", fl::formatIso8601(fl::WallClock::now())},
            {"snippetHash", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
            {"metadata", R"({"entity_types":"API_KEY"})"},
            {"synced", false}};
}

const json HEARTBEAT{{"hostname", "Linux"}, {"agentVersion", "0.1.0"}, {"policyVersion", "1"}, {"osVersion", "bench"}};

// What the workers saw; merged under a lock once per wake.
struct Tally {
    std::vector<double> latenciesMs;
    std::vector<double> latenessMs;
    std::map<std::string, std::size_t> errors;  // "POST /api/sync/logs: 503" -> count
    std::size_t requests = 0;
    std::size_t resent = 0;  // found its keep-alive connection closed, sent again on a new one
    std::size_t incidentsAccepted = 0;
    std::size_t heartbeatsAccepted = 0;
    std::size_t sharesOpened = 0;
    std::size_t sharesLost = 0;

    void merge(Tally& other) {
        latenciesMs.insert(latenciesMs.end(), other.latenciesMs.begin(), other.latenciesMs.end());
        latenessMs.insert(latenessMs.end(), other.latenessMs.begin(), other.latenessMs.end());
        for (const auto& [k, v] : other.errors) errors[k] += v;
        requests += other.requests;
        resent += other.resent;
        incidentsAccepted += other.incidentsAccepted;
        heartbeatsAccepted += other.heartbeatsAccepted;
        sharesOpened += other.sharesOpened;
        sharesLost += other.sharesLost;
        other = Tally{};
    }
    std::size_t errorCount() const {
        std::size_t n = 0;
        for (const auto& [k, v] : errors) n += v;
        return n;
    }
};

// Sends one request, timing it; true for a 2xx.
httplib::Result timed(Tally& t, httplib::Client& c, const char* method, const std::string& path,
                      const httplib::Headers& headers, const std::string& body = {}) {
    const auto t0 = Clock::now();
    const auto send = [&] {
        return std::string(method) == "GET" ? c.Get(path, headers) : c.Post(path, headers, body, "application/json");
    };
    auto res = send();
    // The server closes a keep-alive connection as soon as it is idle; a request sent at that
    // moment finds it closed with no answer, and the agents' HTTP client (libcurl) then sends it
    // again on a new connection. So does this one, once, and counts it.
    if (!res && (res.error() == httplib::Error::Write || res.error() == httplib::Error::Read)) {
        ++t.resent;
        res = send();
    }
    t.latenciesMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    ++t.requests;
    if (!res || res->status < 200 || res->status >= 300) {
        ++t.errors[std::string(method) + " " + path.substr(0, path.find('/', 5) == std::string::npos ? path.size() : 40) +
                   ": " + (res ? std::to_string(res->status) : httplib::to_string(res.error()))];
    }
    return res;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

void printFigures(const char* title, const Tally& t, double elapsed, std::int64_t stored, std::size_t accepted) {
    std::printf("%s\n", title);
    std::printf("  requests      %zu (%.0f requests/s; %zu sent again on a new connection)\n", t.requests,
                static_cast<double>(t.requests) / elapsed, t.resent);
    std::printf("  latency       p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", percentile(t.latenciesMs, 0.5),
                percentile(t.latenciesMs, 0.99), percentile(t.latenciesMs, 1.0));
    std::printf("  errors        %zu\n", t.errorCount());
    for (const auto& [kind, n] : t.errors) std::printf("                %zu x %s\n", n, kind.c_str());
    std::printf("  incidents     %zu accepted, %lld stored\n", accepted, static_cast<long long>(stored));
}

bool runAgents(const Options& o, int agents) {
    Setup setup(o);
    const auto tokens = setup.seedDevices(agents);
    std::mt19937 random(42);
    using Due = std::pair<Clock::time_point, int>;  // wake time, agent
    std::priority_queue<Due, std::vector<Due>, std::greater<>> wakes;
    std::vector<Clock::time_point> targetsDue(static_cast<std::size_t>(agents));
    const auto start = Clock::now();
    for (int a = 0; a < agents; ++a) {
        wakes.push({start + std::chrono::milliseconds(random() % 30'000), a});
        targetsDue[static_cast<std::size_t>(a)] = start + std::chrono::milliseconds(random() % 3'600'000);
    }
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
    std::mutex mutex;
    std::condition_variable changed;
    Tally total;
    std::atomic<int> incidentNo{0};

    auto worker = [&](unsigned seed) {
        std::mt19937 rnd(seed);
        Tally mine;
        while (true) {
            Due due;
            {
                std::unique_lock lock(mutex);
                total.merge(mine);
                while (true) {
                    if (wakes.empty() || wakes.top().first >= end) return;
                    if (wakes.top().first <= Clock::now()) break;
                    changed.wait_until(lock, wakes.top().first);
                }
                due = wakes.top();
                wakes.pop();
                wakes.push({due.first + WAKE_PERIOD, due.second});
            }
            changed.notify_one();
            const auto agent = static_cast<std::size_t>(due.second);
            mine.latenessMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - due.first).count());
            // One keep-alive connection per wake. (An agent's HTTP client keeps it open afterwards
            // until the server closes it, which the server does as soon as it is idle; holding
            // 20,000 of them here would pass this machine's limit of open files.)
            httplib::Client c("127.0.0.1", setup.server(agent).port());
            c.set_keep_alive(true);
            c.set_tcp_nodelay(true);  // as libcurl does: no 40 ms wait between a request's header and body
            c.set_connection_timeout(10);
            c.set_read_timeout(30);
            const httplib::Headers auth{{"Authorization", "Bearer " + tokens[agent]}};
            if (timed(mine, c, "POST", "/api/sync/heartbeats", auth, HEARTBEAT.dump())) ++mine.heartbeatsAccepted;
            timed(mine, c, "GET", "/api/secret-rules", auth);
            timed(mine, c, "GET", "/api/allowlist", auth);
            if (Clock::now() >= targetsDue[agent]) {
                targetsDue[agent] += TARGETS_PERIOD;
                timed(mine, c, "GET", "/api/targeting/apps", auth);
            }
            const auto dice = rnd() % 1000;
            if (dice < 50 || dice == 999) {
                json batch = json::array();
                const int size = dice == 999 ? 50 : 1 + static_cast<int>(rnd() % 3);
                for (int i = 0; i < size; ++i) batch.push_back(incident(incidentNo++));
                auto res = timed(mine, c, "POST", "/api/sync/logs", auth, batch.dump());
                if (res && res->status == 200) mine.incidentsAccepted += batch.size();
                if (rnd() % 5 == 0) timed(mine, c, "POST", "/api/sync/logs", auth, batch.dump());
            }
            if (dice == 500) {
                auto made = timed(mine, c, "POST", "/api/secret-shares", auth,
                                  R"({"ciphertext":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","iv":"AAAAAAAAAAAAAAAA"})");
                if (made && made->status == 201) {
                    // The recipient's browser, through whichever instance the balancer picks.
                    httplib::Client other("127.0.0.1", setup.server(agent + 1).port());
                    const auto id = json::parse(made->body)["document_id"].get<std::string>();
                    auto opened = timed(mine, other, "GET", "/api/secret-shares/" + id, {});
                    (opened && opened->status == 200 ? mine.sharesOpened : mine.sharesLost) += 1;
                }
            }
        }
    };
    std::vector<std::thread> threads;
    for (int w = 0; w < o.workers; ++w) threads.emplace_back(worker, static_cast<unsigned>(w + 1));
    for (auto& t : threads) t.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

    const auto stored = setup.count("SELECT COUNT(*) FROM incidents");
    const auto heartbeats = setup.count("SELECT COALESCE(SUM(heartbeats), 0) FROM devices");
    char title[256];
    std::snprintf(title, sizeof title, "server_load: %d agents, %s, %zu instance(s), %.0f s, %d generator workers", agents,
                  o.postgres ? "PostgreSQL" : "SQLite", setup.instances(), elapsed, o.workers);
    printFigures(title, total, elapsed, stored, total.incidentsAccepted);
    std::printf("  heartbeats    %zu accepted, %lld recorded\n", total.heartbeatsAccepted, static_cast<long long>(heartbeats));
    std::printf("  secure links  %zu opened once, %zu not found\n", total.sharesOpened, total.sharesLost);
    const double lateP99 = percentile(total.latenessMs, 0.99);
    std::printf("  wake delay    p50 %.1f ms, p99 %.1f ms (generator or server falling behind the cadence)\n",
                percentile(total.latenessMs, 0.5), lateP99);
    const bool intact = stored == static_cast<std::int64_t>(total.incidentsAccepted) &&
                        heartbeats == static_cast<std::int64_t>(total.heartbeatsAccepted) && total.sharesLost == 0;
    const bool held = total.errorCount() == 0 && intact && percentile(total.latenciesMs, 0.99) < 200 && lateP99 < 1000;
    std::printf("  verdict       %s%s\n", held ? "held (no errors, p99 under 200 ms, on cadence)" : "NOT HELD",
                intact ? "" : "; STORED COUNTS DIFFER");
    std::fflush(stdout);
    return held;
}

bool runFlood(const Options& o) {
    Setup setup(o);
    const auto tokens = setup.seedDevices(o.flood);
    std::vector<Tally> tallies(static_cast<std::size_t>(o.flood));
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
    for (int i = 0; i < o.flood; ++i) {
        threads.emplace_back([&, i] {
            auto& t = tallies[static_cast<std::size_t>(i)];
            httplib::Client c("127.0.0.1", setup.server(static_cast<std::size_t>(i)).port());
            c.set_keep_alive(true);
            c.set_tcp_nodelay(true);
            c.set_read_timeout(30);
            const httplib::Headers auth{{"Authorization", "Bearer " + tokens[static_cast<std::size_t>(i)]}};
            for (int batchNo = 1; Clock::now() < end; ++batchNo) {
                if (timed(t, c, "POST", "/api/sync/heartbeats", auth, HEARTBEAT.dump())) ++t.heartbeatsAccepted;
                json batch = json::array();
                for (int k = 0; k < 50; ++k) batch.push_back(incident(k));
                auto res = timed(t, c, "POST", "/api/sync/logs", auth, batch.dump());
                if (res && res->status == 200) t.incidentsAccepted += 50;
                if (batchNo % 5 == 0) timed(t, c, "POST", "/api/sync/logs", auth, batch.dump());
            }
        });
    }
    for (auto& t : threads) t.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    Tally total;
    for (auto& t : tallies) total.merge(t);
    const auto stored = setup.count("SELECT COUNT(*) FROM incidents");
    char title[256];
    std::snprintf(title, sizeof title, "server_load: flood of %d clients, %s, %zu instance(s), %.0f s", o.flood,
                  o.postgres ? "PostgreSQL" : "SQLite", setup.instances(), elapsed);
    printFigures(title, total, elapsed, stored, total.incidentsAccepted);
    const bool ok = total.errorCount() == 0 && stored == static_cast<std::int64_t>(total.incidentsAccepted);
    std::printf("  verdict       %s\n", ok ? "no errors, nothing lost, nothing stored twice" : "FAILED: errors or stored counts differ");
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        const std::string v = argv[i + 1];
        if (a == "--agents") {
            std::stringstream list(v);
            for (std::string n; std::getline(list, n, ',');) o.agents.push_back(std::max(1, std::atoi(n.c_str())));
        } else if (a == "--flood") {
            o.flood = std::max(1, std::atoi(v.c_str()));
        } else if (a == "--seconds") {
            o.seconds = std::max(1.0, std::atof(v.c_str()));
        } else if (a == "--store") {
            o.postgres = v == "postgres";
        } else if (a == "--instances") {
            o.instances = std::max(1, std::atoi(v.c_str()));
        } else if (a == "--workers") {
            o.workers = std::max(1, std::atoi(v.c_str()));
        } else {
            std::fprintf(stderr, "server_load: unknown option %s\n", a.c_str());
            return 2;
        }
    }
    if (o.instances > 1 && !o.postgres) {
        std::fprintf(stderr, "server_load: several instances share a PostgreSQL database (--store postgres)\n");
        return 2;
    }
    if (o.agents.empty() && o.flood == 0) o.agents = {1000};
    try {
        bool ok = true;
        if (o.flood > 0) ok = runFlood(o) && ok;
        for (int n : o.agents) ok = runAgents(o, n) && ok;
        return ok ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "server_load: %s\n", e.what());
        return 1;
    }
}
