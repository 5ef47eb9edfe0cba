#pragma once

// A model store in memory for the checker's unit tests: signing keys, real zip archives, a
// scripted downloader and a delegate that records what the agent would be told.

#include "agent/model_update_checking.h"
#include "backend/keychain_helper.h"
#include "diagnostics/local_logger.h"
#include "models/model_downloader.h"
#include "models/model_update_checker.h"
#include "model_test_doubles.h"
#include "runtime/bytes.h"
#include "runtime/console.h"
#include "runtime/virtual_executor.h"
#include "sim/sim_platform.h"

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace fl::test {

// An Ed25519 key pair made for one test.
class SigningKey {
public:
    SigningKey();
    ~SigningKey();
    SigningKey(const SigningKey&) = delete;
    SigningKey& operator=(const SigningKey&) = delete;
    std::string publicKeyBase64() const;
    Bytes sign(const std::string& data) const;

private:
    void* key_;
};

struct ArchiveEntry {
    std::string path;
    std::string content;
    bool symlink = false;  // content is then the target
    bool directory = false;
};

// A zip archive's bytes.
std::string zipBytes(const std::vector<ArchiveEntry>& entries);

// The files of a model as the packaging tool lays them out.
struct ModelFiles {
    std::string version = "1.0";
    std::string channel = "stable";
    std::string labels = R"({"O": 0, "API_KEY": 1, "PASSWORD": 2})";
    std::string model = "onnx weights v1.0";
    bool withFilesManifest = true;

    std::string modelInfoJson() const;
    std::vector<ArchiveEntry> entries() const;
    std::string archive() const { return zipBytes(entries()); }
};

// Serves archives by address. Progress is reported in quarters when a size is known.
class FakeDownloader : public ModelDownloading {
public:
    Task<void> download(std::string url, std::filesystem::path destination,
                        std::function<void(double)> onProgress) override;
    void serve(const std::string& url, std::string bytes) { files_[url] = std::move(bytes); }
    void failWith(const std::string& url, std::string message) { failures_[url] = std::move(message); }
    std::vector<std::string> requested;

private:
    std::map<std::string, std::string> files_;
    std::map<std::string, std::string> failures_;
};

class RecordingDelegate : public ModelUpdateCheckerDelegate {
public:
    std::optional<PendingModelUpdate> pendingModelUpdate() const override { return pending; }
    void setPendingModelUpdate(std::optional<PendingModelUpdate> update) override { pending = std::move(update); }
    void evaluatePendingModelUpdate() override { calls.push_back("evaluate:" + (pending ? pending->version : "")); }
    void modelRecoveryStarted() override { calls.push_back("recoveryStarted"); }
    void modelRecoveryFailed() override { calls.push_back("recoveryFailed"); }
    void modelIntegrityFailed() override { calls.push_back("integrityFailed"); }

    std::optional<PendingModelUpdate> pending;
    std::vector<std::string> calls;
};

// One checker over the simulated desktop, with blocking work on the main executor.
class ModelWorld {
public:
    static constexpr const char* STORE = "http://store.test";
    static constexpr const char* MANIFEST_PATH = "/ferrowline-models/stable/manifest.xml";

    ModelWorld();
    ~ModelWorld();

    ModelUpdateChecker& checker();
    // Publishes `files` as the channel's current model: archive served, manifest routed.
    void publish(const ModelFiles& files, const std::string& minAppVersion = "", const SigningKey* signer = nullptr,
                 std::optional<std::string> archiveOverride = std::nullopt, const std::string& channel = "stable");
    std::string manifestXml(const std::string& version, const std::string& url, const Bytes& signature,
                            const std::string& sha256, const std::string& minAppVersion,
                            const std::string& channel = "stable") const;
    // Installs `files` straight into the models folder (as an earlier install would have).
    void installDirectly(const ModelFiles& files);

    template <typename T>
    T run(Task<T> task) {
        auto handle = spawn(ex, std::move(task));
        ex.runUntilIdle();
        if (!handle.done()) throw std::logic_error("task did not finish");
        return handle.get();
    }
    std::vector<std::string> logLines();
    bool logged(const std::string& levelAndText);
    std::optional<std::string> anchor();
    std::filesystem::path modelsDir() { return sim.paths.appDataDirectory() / "Models"; }
    std::optional<std::string> installedFile(const std::string& relative);
    std::vector<std::string> telemetryPhases() const;

    VirtualExecutor ex;
    sim::SimPlatform sim{ex};
    CapturingConsole console;
    TelemetryRecorder telemetry;
    LocalLogger localLog{LocalLogger::directoryIn(sim.paths.appDataDirectory())};
    KeychainHelper keychain{sim.keychain, sim.bundle, sim.processInfo, localLog, telemetry, console, ex, nullptr};
    ScriptedHttp http;
    FakeDownloader downloader;
    SigningKey key;
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
    std::vector<ModelUpdateStatus> statuses;
    // Manifest entries carry the store's signature (channel, version, digest) unless turned off.
    bool signEntries = true;

private:
    std::unique_ptr<ModelUpdateChecker> checker_;
    Subscription statusSubscription_;
};

}  // namespace fl::test
