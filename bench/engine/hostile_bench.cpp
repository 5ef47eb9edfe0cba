// The attacks of tests/hostile/engine at full size, with figures: detection time per byte on one
// long line from 1 KiB to 8 MiB (in process, CPU time of the scanning thread; flat means linear),
// then dlp_engine over loopback: chunked and nested bodies, a compressed body, slow connections and
// abandoned large requests, each with the status seen, the agent's latency and the engine's peak
// memory. The long line and the password-line attack run on patterns alone and with the committed
// model, as users run the engine. FL_HOSTILE_ENGINE names another engine executable (to measure an
// older build).

#include "engine/detect/detector_factory.h"
#include "engine/model/model_scorer.h"
#include "engine_process.h"
#include "raw_http.h"

#include <nlohmann/json.hpp>

#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>
#include <unistd.h>
#include <memory>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using fl::testing::RawConnection;
using fl::testing::request;

double cpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

std::string oneLine(const std::string& unit, std::size_t bytes) {
    std::string text;
    text.reserve(bytes + unit.size());
    while (text.size() < bytes) text += unit;
    text.resize(bytes);
    return text;
}

void timePerByte(const fl::detect::SecretDetector& detector, const char* configuration) {
    const std::pair<const char*, std::string> kinds[] = {
        {"password= repeated", "password=Vx9mQ2pLr7zz "},
        {"minified JSON", R"({"user":"svc","password":"Vx9#mQ2!pLr7","api_key":"q8z3kf9wq8z3kf9w","xml":"<password>hunter2</password>"},)"},
        {"key blocks", "-----BEGIN RSA PRIVATE KEY-----MIIEpAIBAAKCAQEA PuTTY-User-Key-File-2: echo x | docker login --password-stdin "},
        {"prose", "the quick brown fox jumps over the lazy dog and files its report on time; "},
    };
    std::printf("\ntime per byte on one line (CPU time, %s)\n%-20s %10s %10s %10s %10s\n", configuration, "text", "size", "ms", "ns/byte",
                "findings");
    for (const auto& [name, unit] : kinds) {
        for (std::size_t size = 1024; size <= (8u << 20); size *= 4) {
            const std::string text = oneLine(unit, size);
            const double start = cpuSeconds();
            const std::size_t findings = detector.detect(text).size();
            const double cpu = cpuSeconds() - start;
            std::printf("%-20s %9zuK %10.2f %10.1f %10zu\n", name, size >> 10, cpu * 1e3, cpu * 1e9 / static_cast<double>(size), findings);
        }
        const std::string text = oneLine(unit, 8u << 20);
        const double start = cpuSeconds();
        const std::size_t findings = detector.detect(text).size();
        const double cpu = cpuSeconds() - start;
        std::printf("%-20s %9zuK %10.2f %10.1f %10zu\n", name, text.size() >> 10, cpu * 1e3, cpu * 1e9 / static_cast<double>(text.size()), findings);
    }
}

class Engine {
public:
    // Patterns alone unless `models` names a models folder; then it waits until the model is in use.
    explicit Engine(const std::string& models = "") : dir_(), token_(fl::testing::randomToken()) {
        const char* other = std::getenv("FL_HOSTILE_ENGINE");
        process_ = std::make_unique<fl::testing::ChildProcess>(
            other && *other ? other : FL_DLP_ENGINE, std::vector<std::string>{},
            std::vector<std::string>{"FERROW_IPC_TOKEN=" + token_, "FERROW_ENGINE_CACHE_DIR=" + dir_.path() + "/cache",
                                     "FERROWLINE_MODELS_DIR=" + (models.empty() ? dir_.path() + "/no-models" : models)});
        const auto line = process_->readLine(15s);
        port_ = line ? nlohmann::json::parse(*line).at("port").get<int>() : 0;
        for (int i = 0; i < 1500 && port_; ++i) {
            if (auto r = call("GET", "/health", "", 1s); r && r->status == 200) break;
            std::this_thread::sleep_for(10ms);
        }
        for (int i = 0; i < 1500 && !models.empty(); ++i) {
            if (process_->stderrText().find("model loaded") != std::string::npos) break;
            std::this_thread::sleep_for(10ms);
        }
    }
    std::optional<fl::testing::RawResponse> call(const std::string& method, const std::string& path, const std::string& body,
                                                 std::chrono::milliseconds limit) {
        RawConnection c(port_);
        if (!c.send(request(method, path, token_, body))) return std::nullopt;
        return c.read(limit);
    }
    // The agent's two requests: status and milliseconds, or -1 when unanswered within its time-out.
    std::pair<double, double> agentLatency() {
        auto timed = [&](const std::string& method, const std::string& path, const std::string& body, auto limit) {
            const auto start = Clock::now();
            const auto r = call(method, path, body, limit);
            return r && r->status == 200 ? std::chrono::duration<double, std::milli>(Clock::now() - start).count() : -1.0;
        };
        return {timed("GET", "/health", "", 1000ms), timed("POST", "/detect", R"({"text":"token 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"})", 2000ms)};
    }
    double peakMiB() const { return static_cast<double>(fl::testing::peakRss(process_->pid())) / (1 << 20); }
    double rssMiB() const { return static_cast<double>(fl::testing::currentRss(process_->pid())) / (1 << 20); }
    // CPU time the engine process has used (user + system): on a shared machine its wall time
    // mostly measures the neighbours.
    double cpuSeconds() const {
        std::ifstream stat("/proc/" + std::to_string(process_->pid()) + "/stat");
        std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        std::istringstream fields(all.substr(all.rfind(')') + 2));
        std::string field;
        double ticks = 0;
        for (int i = 0; i < 13 && fields >> field; ++i) {
            if (i == 11 || i == 12) ticks += std::stod(field);
        }
        return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
    int port() const { return port_; }
    const std::string& token() const { return token_; }

private:
    fl::testing::TempDir dir_;
    std::string token_;
    std::unique_ptr<fl::testing::ChildProcess> process_;
    int port_ = 0;
};

void report(const char* attack, const std::string& outcome, Engine& engine) {
    const auto [health, detect] = engine.agentLatency();
    std::printf("%-30s %-48s health %7.1f ms  detect %7.1f ms  peak %6.1f MiB\n", attack, outcome.c_str(), health, detect, engine.peakMiB());
}

std::string statusText(const std::optional<fl::testing::RawResponse>& r) {
    return r ? "status " + std::to_string(r->status) : std::string("no answer");
}

void attacks() {
    std::printf("\nattacks on dlp_engine (agent latency after each; -1 = not answered within its time-out)\n");
    for (const std::string& models : {std::string(), std::string(FL_MODELS_DIR)}) {
        Engine engine(models);
        const double idle = engine.rssMiB();
        std::printf("password lines, %s: idle %.1f MiB\n", models.empty() ? "patterns alone" : "with the model", idle);
        // The last size is the largest text whose request fits the 8 MiB body cap.
        for (std::size_t size : {std::size_t{128} << 10, std::size_t{512} << 10, std::size_t{2} << 20, (std::size_t{8} << 20) - 64}) {
            const auto start = Clock::now();
            const double cpuStart = engine.cpuSeconds();
            const auto r = engine.call("POST", "/detect", nlohmann::json{{"text", oneLine("password=Vx9mQ2pLr7zz ", size)}}.dump(), 60s);
            const double s = std::chrono::duration<double>(Clock::now() - start).count();
            const double cpu = engine.cpuSeconds() - cpuStart;
            char what[64], outcome[96];
            std::snprintf(what, sizeof what, "password line %zu KiB", size >> 10);
            std::snprintf(outcome, sizeof outcome, "%s, %.2f s (engine CPU %.2f s, %.0f ns/B)", statusText(r).c_str(), s, cpu,
                          cpu * 1e9 / static_cast<double>(size));
            report(what, outcome, engine);
            if (!r) break;  // an older build that needs minutes: the larger sizes would only take longer
        }
        // What stays resident once the large requests are answered.
        std::this_thread::sleep_for(500ms);
        std::printf("%-30s resident %.1f MiB (%.1f above idle), peak %.1f MiB (%.1f above idle)\n", "after the password lines",
                    engine.rssMiB(), engine.rssMiB() - idle, engine.peakMiB(), engine.peakMiB() - idle);
    }
    {
        Engine engine;
        RawConnection c(engine.port());
        c.send("POST /detect HTTP/1.1\r\nX-Ferrow-Token: " + engine.token() + "\r\nTransfer-Encoding: chunked\r\n\r\n");
        const std::string chunk = "100000\r\n" + std::string(1 << 20, 'a') + "\r\n";
        std::size_t sent = 0;
        std::optional<fl::testing::RawResponse> r;
        while (!r && sent < (200u << 20) && c.send(chunk)) {
            sent += 1u << 20;
            r = c.read(5ms);
        }
        if (!r) r = c.read(10s);
        report("chunked body, up to 200 MiB", statusText(r) + " after " + std::to_string(sent >> 20) + " MiB", engine);
    }
    {
        Engine engine;
        const auto r = engine.call("POST", "/detect", "{\"text\":\"x\",\"a\":" + std::string((8u << 20) - 32, '[') + "}", 60s);
        report("8 MiB of '['", statusText(r), engine);
    }
    {
        Engine engine;
        // 64 MiB of spaces inside the JSON text, deflated to about 64 KB.
        std::string plain = "{\"text\":\"" + std::string(64u << 20, ' ') + "\"}";
        uLongf size = compressBound(plain.size());
        std::string packed(size, '\0');
        compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(plain.data()), plain.size(), 9);
        packed.resize(size);
        RawConnection c(engine.port());
        c.send(request("POST", "/detect", engine.token(), packed, "Content-Encoding: deflate\r\n"));
        report("deflate body (64 KB -> 64 MiB)", statusText(c.read(60s)), engine);
    }
    {
        Engine engine;
        std::vector<std::unique_ptr<RawConnection>> slow;
        for (int i = 0; i < 20; ++i) {
            slow.push_back(std::make_unique<RawConnection>(engine.port()));
            slow.back()->send("POST /detect HTTP/1.1\r\nHost: x\r\n");
        }
        double worstHealth = 0, worstDetect = 0;
        for (int round = 0; round < 10; ++round) {
            for (auto& c : slow) c->send("X-Slow: 1\r\n");
            const auto [h, d] = engine.agentLatency();
            worstHealth = h < 0 || worstHealth < 0 ? -1 : std::max(worstHealth, h);
            worstDetect = d < 0 || worstDetect < 0 ? -1 : std::max(worstDetect, d);
            std::this_thread::sleep_for(1s);
        }
        std::printf("%-44s worst health %7.1f ms  worst detect %7.1f ms\n", "20 slow connections, a header line per second", worstHealth, worstDetect);
    }
    {
        Engine engine;
        const std::string heavy = request("POST", "/detect", engine.token(),
                                          nlohmann::json{{"text", oneLine("password=Vx9mQ2pLr7zz ", (8u << 20) - 64)}}.dump());
        for (int i = 0; i < 16; ++i) {
            RawConnection c(engine.port());
            c.send(heavy);
        }
        std::this_thread::sleep_for(100ms);
        report("16 abandoned 8 MiB /detect", "", engine);
    }
}

}  // namespace

int main() {
    std::string error;
    auto detector = fl::detect::buildDetector(std::nullopt, nullptr, error);
    if (!detector) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    timePerByte(*detector, "patterns alone");
    auto model = fl::model::loadSecretModel(FL_MODELS_DIR);
    if (!model.scorer) {
        std::fprintf(stderr, "no model in %s: %s\n", FL_MODELS_DIR, model.problem.c_str());
        return 1;
    }
    timePerByte(*detector->withScorer(model.scorer.get()), "with the model");
    attacks();
    return 0;
}
