// The engine executable over loopback: cold start, /detect latency with keep-alive, resident memory.

#include "bench_text.h"
#include "detection/engine_contract.h"
#include "runtime/bytes.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace contract = fl::engine_contract;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Engine {
    pid_t pid = -1;
    int stdinFd = -1;
    int port = 0;
    double handshakeMs = 0;
    double healthyMs = 0;
    std::string token;

    ~Engine() {
        if (pid > 0) {
            ::close(stdinFd);
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

// `modelsDir` without a model runs the engine on patterns alone.
std::unique_ptr<Engine> launch(const std::string& cacheDir, const std::string& modelsDir) {
    auto engine = std::make_unique<Engine>();
    engine->token = fl::hexEncode(fl::secureRandomBytes(32));
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return nullptr;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back(std::string(contract::TOKEN_ENV) + "=" + engine->token);
    env.push_back("FERROW_ENGINE_CACHE_DIR=" + cacheDir);
    env.push_back("FERROWLINE_MODELS_DIR=" + modelsDir);
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string path = FL_DLP_ENGINE;
    char* argv[] = {path.data(), nullptr};

    const auto start = Clock::now();
    if (posix_spawn(&engine->pid, path.c_str(), &actions, nullptr, argv, envp.data()) != 0) return nullptr;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    engine->stdinFd = in[1];

    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    engine->handshakeMs = ms(Clock::now() - start);
    engine->port = nlohmann::json::parse(line).at("port").get<int>();

    httplib::Client client(std::string(contract::HOST), engine->port);
    const httplib::Headers headers = {{std::string(contract::TOKEN_HEADER), engine->token}};
    for (;;) {
        auto res = client.Get(std::string(contract::HEALTH_PATH), headers);
        if (res && res->status == 200) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    engine->healthyMs = ms(Clock::now() - start);
    return engine;
}

long residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

void latencyOf(httplib::Client& client, const httplib::Headers& headers, const char* name, const std::string& text, int count) {
    const std::string body = nlohmann::json{{"text", text}}.dump();
    std::vector<double> samples;
    for (int i = 0; i < count + 5; ++i) {
        const auto start = Clock::now();
        auto res = client.Post(std::string(contract::DETECT_PATH), headers, body, "application/json");
        const double t = ms(Clock::now() - start);
        if (!res || res->status != 200) {
            std::printf("  %s: request failed\n", name);
            return;
        }
        if (i >= 5) samples.push_back(t);  // the first few warm the connection and caches
    }
    std::sort(samples.begin(), samples.end());
    std::printf("  /detect %-6s p50 %7.3f ms, p99 %7.3f ms (%d requests, keep-alive)\n", name,
                samples[samples.size() / 2], samples[samples.size() * 99 / 100], count);
}

void latency(httplib::Client& client, const httplib::Headers& headers, const char* name, std::size_t bytes, int count) {
    latencyOf(client, headers, name, fl::bench::benignText(bytes), count);
}

struct Connection {
    std::unique_ptr<Engine> engine;
    std::unique_ptr<httplib::Client> client;
    httplib::Headers headers;
};

Connection connect(const std::string& cache, const std::string& modelsDir) {
    Connection c;
    c.engine = launch(cache, modelsDir);
    c.client = std::make_unique<httplib::Client>(std::string(contract::HOST), c.engine->port);
    c.client->set_keep_alive(true);
    c.client->set_tcp_nodelay(true);
    c.headers = {{std::string(contract::TOKEN_HEADER), c.engine->token}};
    return c;
}

// The same requests against an engine on patterns alone and one with the committed classifier.
void modelComparison(const std::string& cache, const std::string& noModels) {
    auto patterns = connect(cache, noModels);
    auto model = connect(cache, FL_MODELS_DIR);
    const long idlePatterns = residentKiB(patterns.engine->pid), idleModel = residentKiB(model.engine->pid);
    const std::string chat = fl::bench::contextualChat1k(), benign = fl::bench::benignText(1024);
    std::printf("  patterns alone:\n");
    latencyOf(*patterns.client, patterns.headers, "chat 1 KB, contextual", chat, 2000);
    latencyOf(*patterns.client, patterns.headers, "benign 1 KB", benign, 2000);
    std::printf("  with the model:\n");
    latencyOf(*model.client, model.headers, "chat 1 KB, contextual", chat, 2000);
    latencyOf(*model.client, model.headers, "benign 1 KB", benign, 2000);
    std::printf("  resident memory: patterns alone %.1f MB idle, %.1f MB after 4,010 requests; with the model %.1f MB idle,"
                " %.1f MB after 4,010 requests\n",
                double(idlePatterns) / 1024.0, double(residentKiB(patterns.engine->pid)) / 1024.0, double(idleModel) / 1024.0,
                double(residentKiB(model.engine->pid)) / 1024.0);
}

}  // namespace

int main() {
    char tmpl[] = "/tmp/fl-engine-bench-XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    const std::string cache = dir + "/cache";
    const std::string noModels = dir + "/no-models";
    {
        auto cold = launch(cache, noModels);  // empty cache: the patterns are compiled
        if (!cold) return 1;
        std::printf("  cold start, no cache:   handshake %6.1f ms, healthy %6.1f ms\n", cold->handshakeMs, cold->healthyMs);
    }
    std::vector<double> handshakes, healthies;
    for (int i = 0; i < 5; ++i) {
        auto warm = launch(cache, noModels);
        handshakes.push_back(warm->handshakeMs);
        healthies.push_back(warm->healthyMs);
    }
    std::sort(handshakes.begin(), handshakes.end());
    std::sort(healthies.begin(), healthies.end());
    std::printf("  start with cached db:   handshake %6.1f ms, healthy %6.1f ms (median of 5)\n", handshakes[2], healthies[2]);

    auto engine = launch(cache, noModels);
    httplib::Client client(std::string(contract::HOST), engine->port);
    client.set_keep_alive(true);
    client.set_tcp_nodelay(true);
    const httplib::Headers headers = {{std::string(contract::TOKEN_HEADER), engine->token}};
    latency(client, headers, "1 KB", 1024, 2000);
    latency(client, headers, "64 KB", 64 * 1024, 300);
    latency(client, headers, "1 MB", 1024 * 1024, 40);

    const std::string body = nlohmann::json{{"text", fl::bench::secretDenseText(4096)}}.dump();
    for (int i = 0; i < 1000; ++i) client.Post(std::string(contract::DETECT_PATH), headers, body, "application/json");
    std::printf("  resident memory after 1,000 more requests: %.1f MB (plus the %zu requests above)\n",
                static_cast<double>(residentKiB(engine->pid)) / 1024.0, std::size_t{2000 + 300 + 40 + 15});
    engine.reset();
    modelComparison(cache, noModels);
    std::filesystem::remove_all(dir);
    return 0;
}
