#pragma once

// One agent-side model checker against a real ferrowline-server: a private data folder with a
// signing key, archives made by tools/model's packaging script, and the real engine to load what
// gets installed.

#include "backend/keychain_helper.h"
#include "diagnostics/local_logger.h"
#include "models/model_downloader.h"
#include "models/model_update_checker.h"
#include "model_test_doubles.h"
#include "runtime/async.h"
#include "runtime/curl_http_client.h"
#include "runtime/run_loop.h"
#include "runtime/worker_pool.h"
#include "server/server_process.h"
#include "sim/sim_platform.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace fl::test {

std::string readFile(const std::filesystem::path& file);
void writeFile(const std::filesystem::path& file, const std::string& bytes);

class RecordingModelDelegate : public ModelUpdateCheckerDelegate {
public:
    std::optional<PendingModelUpdate> pendingModelUpdate() const override { return pending; }
    void setPendingModelUpdate(std::optional<PendingModelUpdate> update) override { pending = std::move(update); }
    void evaluatePendingModelUpdate() override { calls.push_back("evaluate"); }
    void modelRecoveryStarted() override { calls.push_back("recoveryStarted"); }
    void modelRecoveryFailed() override { calls.push_back("recoveryFailed"); }
    void modelIntegrityFailed() override { calls.push_back("integrityFailed"); }
    std::optional<PendingModelUpdate> pending;
    std::vector<std::string> calls;
};

// What the engine said about its model once loaded ("model loaded in N ms", ...).
std::string engineModelLine(const std::filesystem::path& modelsDir);

class ModelStoreTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // tools/model/package_models.py over the committed model; returns the archive.
    std::filesystem::path package(const std::string& version, const std::filesystem::path& key);
    void publish(const std::filesystem::path& archive, const std::filesystem::path& key);
    std::filesystem::path channelDir() const { return dataDir / "models" / "stable"; }
    // Writes the channel's manifest by hand (the store serves whatever its folder holds).
    void writeManifest(const std::string& version, const std::string& downloadUrl, const std::string& signatureB64,
                       const std::string& sha256);
    // Signs bytes with a PEM private key.
    std::string signB64(const std::filesystem::path& key, const std::string& bytes);
    // Puts `bytes` in the store as the archive of `version`, with a matching, signed manifest.
    void serveRaw(const std::string& version, const std::string& bytes);

    ModelUpdateChecker& checker();
    template <typename T>
    T run(Task<T> task, Duration limit = std::chrono::seconds(60)) {
        auto handle = spawn(main, std::move(task));
        EXPECT_TRUE(main.runUntil([&] { return handle.done(); }, limit)) << "task did not finish";
        return handle.get();
    }
    std::filesystem::path modelsDir() { return sim.paths.appDataDirectory() / "Models"; }
    std::optional<std::string> anchor();
    std::vector<std::string> telemetryPhases();
    // Installs version 1.0 of the committed model through the recovery path.
    void installFirstModel();

    TempDir temp;
    std::filesystem::path dataDir;
    std::filesystem::path keyFile;
    std::filesystem::path otherKeyFile;
    std::string publicKey;
    std::unique_ptr<ServerProcess> server;

    RunLoopExecutor main;
    sim::SimPlatform sim{main};
    CapturingConsole console;
    TelemetryRecorder telemetry;
    std::unique_ptr<LocalLogger> localLog;
    std::unique_ptr<KeychainHelper> keychain;
    CurlHttpClient http;
    WorkerPool workers{2};
    CurlModelDownloader downloader{workers};
    std::shared_ptr<RecordingModelDelegate> delegate = std::make_shared<RecordingModelDelegate>();
    std::unique_ptr<ModelUpdateChecker> checker_;
};

}  // namespace fl::test
