// Measures, against a real local ferrowline-server, how long it takes from the moment the daily
// check starts with a newer model on the channel until a freshly launched dlp_engine has loaded
// that model: manifest, download, checksum, signature, unpacking and swap, then an engine restart.
// The agent adds its fixed 2.0 s pause between stop and start and whatever time the user takes
// to apply the update; neither is part of these figures.

#include "backend/keychain_helper.h"
#include "diagnostics/local_logger.h"
#include "engine/engine_process.h"
#include "models/model_downloader.h"
#include "models/model_update_checker.h"
#include "model_test_doubles.h"
#include "runtime/async.h"
#include "runtime/curl_http_client.h"
#include "runtime/run_loop.h"
#include "runtime/worker_pool.h"
#include "server/server_process.h"
#include "sim/sim_platform.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

namespace {

using namespace fl;
using Clock = std::chrono::steady_clock;

// Converts a steady_clock duration to fractional milliseconds, so 1,500,000 ns becomes 1.5.
double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// A running engine over `modelsDir`, once it reports a loaded model.
std::unique_ptr<fl::testing::ChildProcess> launchEngine(const std::filesystem::path& modelsDir,
                                                       const std::filesystem::path& cacheDir) {
    // The engine starts with no arguments and is configured only through its environment: a fresh
    // random IPC token on every launch, plus the models directory and the pattern cache directory
    // passed in.
    auto engine = std::make_unique<fl::testing::ChildProcess>(
        FL_DLP_ENGINE, std::vector<std::string>{},
        std::vector<std::string>{"FERROW_IPC_TOKEN=" + fl::testing::randomToken(),
                                 "FERROWLINE_MODELS_DIR=" + modelsDir.string(),
                                 "FERROW_ENGINE_CACHE_DIR=" + cacheDir.string()});
    // The engine's stderr is polled every 1 ms for up to 60 s. "model loaded in" returns the
    // running engine at once, while "model refused" ends the wait early; a refusal and a timeout
    // both throw with the whole stderr.
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < deadline) {
        if (engine->stderrText().find("model loaded in") != std::string::npos) return engine;
        if (engine->stderrText().find("model refused") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    throw std::runtime_error("the engine did not load the model: " + engine->stderrText());
}

// Closes the engine's stdin, waits up to 10 s for it to exit, then resets the pointer, so the
// caller holds null until it launches again.
void stopEngine(std::unique_ptr<fl::testing::ChildProcess>& engine) {
    engine->closeStdin();
    engine->wait(std::chrono::seconds(10));
    engine.reset();
}

// Packages the bundled models for the stable channel, signed with `key`, and returns the archive
// path the script is expected to write: version "1.3" gives out/models-1.3.zip. A non-zero exit
// throws with the script's stderr.
std::filesystem::path package(const std::filesystem::path& out, const std::filesystem::path& key,
                              const std::string& version) {
    auto r = fl::test::runProgram(FL_MODEL_PYTHON,
                                  {"-B", std::string(FL_MODEL_TOOLS_DIR) + "/package_models.py", "--source",
                                   std::string(FL_MODEL_TOOLS_DIR) + "/models", "--version", version, "--channel",
                                   "stable", "--key", key.string(), "--out", out.string()},
                                  120);
    if (r.exitCode != 0) throw std::runtime_error("packaging failed: " + r.err);
    return out / ("models-" + version + ".zip");
}

// Publishes the archive to the server's stable channel in the given data directory; a failing
// command throws with its stderr.
void publish(const std::filesystem::path& data, const std::filesystem::path& archive, const std::filesystem::path& key) {
    auto r = fl::test::runServerCommand({"--data-dir", data.string(), "model", "publish", "--channel", "stable",
                                         archive.string(), "--signing-key", key.string()});
    if (r.exitCode != 0) throw std::runtime_error("publish failed: " + r.err);
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 5;
    // Only a flag followed by a value is read, so a trailing "--rounds" is ignored. A value that
    // atoi cannot parse gives 0 and is raised to 1, which keeps the result vectors below
    // non-empty.
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
    try {
        fl::test::TempDir temp;
        const auto data = temp.path() / "server";
        const auto key = temp.path() / "signing.pem";
        auto keygen = fl::test::runServerCommand({"model", "keygen", "--out", key.string()});
        if (keygen.exitCode != 0) throw std::runtime_error(keygen.err);
        // The public key is taken as the text after the last space in keygen's output, minus its
        // final character. It becomes the bundle's verification key below, so the checker accepts
        // archives signed with the matching private key.
        std::string publicKey = keygen.out.substr(keygen.out.rfind(' ') + 1);
        publicKey.pop_back();
        std::vector<std::filesystem::path> archives;
        // All archives are packaged before any timing starts, one per round plus a baseline: 5
        // rounds give versions 1.0 through 1.5.
        for (int r = 0; r <= rounds; ++r) archives.push_back(package(temp.path() / "dist", key, "1." + std::to_string(r)));
        // The baseline 1.0 is published before the server starts, so the first check has something
        // to install.
        publish(data, archives[0], key);
        fl::test::ServerProcess server(data);

        RunLoopExecutor main;
        sim::SimPlatform sim(main);
        sim.bundle.setInfo("FLModelVerificationKey", publicKey);
        CapturingConsole console;
        fl::test::TelemetryRecorder telemetry;
        LocalLogger log(LocalLogger::directoryIn(sim.paths.appDataDirectory()));
        KeychainHelper keychain(sim.keychain, sim.bundle, sim.processInfo, log, telemetry, console, main, nullptr);
        CurlHttpClient http;
        WorkerPool workers(2);
        CurlModelDownloader downloader(workers);
        ModelUpdateChecker checker(ModelUpdateCheckerDeps{main, &workers, http, downloader, sim.paths, sim.settings,
                                                          sim.bundle, keychain, telemetry, log, console,
                                                          &sim.crossProcess, server.baseUrl()});
        // Drives the main run loop until the spawned task finishes, giving up after 60 s, then
        // collects the task's outcome with handle.get().
        auto run = [&main](Task<void> task) {
            auto handle = spawn(main, std::move(task));
            if (!main.runUntil([&] { return handle.done(); }, std::chrono::seconds(60)))
                throw std::runtime_error("the checker did not finish");
            handle.get();
        };
        // The first check installs the baseline into the app data Models directory, which the
        // engine is then pointed at.
        run(checker.startModelChecks());
        const auto modelsDir = sim.paths.appDataDirectory() / "Models";
        // A private pattern cache, warm after the first launch as an agent's would be.
        const auto cacheDir = temp.path() / "engine-cache";
        std::filesystem::create_directories(cacheDir);
        // The default replace mode leaves the cache directory with owner read, write and execute
        // permissions only.
        std::filesystem::permissions(cacheDir, std::filesystem::perms::owner_all);
        // This first launch is untimed and warms the cache, so every timed restart finds it
        // already filled.
        auto engine = launchEngine(modelsDir, cacheDir);

        std::vector<double> install;
        std::vector<double> restart;
        std::vector<double> total;
        for (int r = 1; r <= rounds; ++r) {
            // Publishing happens before `start` is taken, so the server's publish time is kept out
            // of the figures.
            publish(data, archives[static_cast<std::size_t>(r)], key);
            const auto start = Clock::now();
            auto check = [&checker]() -> Task<void> {
                const bool ok = co_await checker.checkForUpdate();
                if (!ok) throw std::runtime_error("check failed");
            };
            run(check());
            // value() throws when nothing is installed, and the catch below reports that. Round 3
            // must report "1.3".
            if (checker.installedVersion().value() != "1." + std::to_string(r)) throw std::runtime_error("not installed");
            const auto installed = Clock::now();
            stopEngine(engine);
            engine = launchEngine(modelsDir, cacheDir);
            const auto running = Clock::now();
            // Install covers start to installed, restart covers installed to running, and total
            // covers start to running, so in each round total equals install plus restart.
            install.push_back(ms(installed - start));
            restart.push_back(ms(running - installed));
            total.push_back(ms(running - start));
        }
        stopEngine(engine);
        // Works on a copy and returns element size/2 after sorting. With an even count this is the
        // upper of the two middle values: 4 values give index 2.
        auto median = [](std::vector<double> v) {
            std::sort(v.begin(), v.end());
            return v[v.size() / 2];
        };
        auto worst = [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); };
        // Only the baseline archive's size is printed.
        std::printf("model update latency, %d rounds against %s (archive %ju bytes)\n", rounds, server.baseUrl().c_str(),
                    static_cast<std::uintmax_t>(std::filesystem::file_size(archives[0])));
        std::printf("  check + download + verify + install: median %.1f ms, max %.1f ms\n", median(install), worst(install));
        std::printf("  engine stop + start until model loaded: median %.1f ms, max %.1f ms\n", median(restart), worst(restart));
        std::printf("  update available -> engine running the new model: median %.1f ms, max %.1f ms\n", median(total),
                    worst(total));
        return 0;
    } catch (const std::exception& e) {
        // Any failure prints its message and returns 1. The server, the engine and the temporary
        // directory are torn down as the stack unwinds.
        std::fprintf(stderr, "model_update_latency: %s\n", e.what());
        return 1;
    }
}
