#pragma once

#include "agent/model_update_checking.h"
#include "diagnostics/local_logger.h"
#include "models/model_downloader.h"
#include "models/model_records.h"
#include "models/models_folder.h"
#include "ports/subscription.h"
#include "runtime/async.h"
#include "runtime/clock.h"
#include "runtime/executor.h"
#include "runtime/task.h"

#include <coroutine>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fl {

class BundleInfo;
class Console;
class CrossProcessSignal;
class HttpClient;
class KeychainHelper;
class Paths;
class Settings;
class TelemetryReporter;

struct ModelUpdateCheckerDeps {
    Executor& main;
    // Blocking file and crypto work; null runs it on the main executor (unit tests).
    WorkerPool* workers;
    HttpClient& http;
    ModelDownloading& downloader;
    Paths& paths;
    Settings& settings;
    BundleInfo& bundle;
    // The integrity anchor lives here.
    KeychainHelper& keychain;
    TelemetryReporter& telemetry;
    LocalLogger& localLog;
    Console& console;
    // Null on a desktop without one: models installed by other processes then go unnoticed.
    CrossProcessSignal* crossProcess;
    // Where "ferrowline-models/<channel>/manifest.xml" lives, e.g. "http://127.0.0.1:8787".
    std::string modelStoreBase;
};

// Keeps the models folder current, verified and whole: a daily check of the channel's manifest
// with a retry ladder, download with checksum and signature, unpacking and a swap of the whole
// folder, an integrity anchor in the keychain, and recovery of a damaged installation. All state
// belongs to the main executor; long steps are tasks on it.
class ModelUpdateChecker : public ModelUpdateChecking {
public:
    static constexpr std::string_view MODEL_UPDATED_SIGNAL = "com.mornvale.Ferrowline.modelUpdated";
    static constexpr std::string_view ACTIVITY_IDENTIFIER = "com.mornvale.Ferrowline.modelUpdateCheck";
    static constexpr std::string_view LOG_CATEGORY = "ModelUpdate";
    static constexpr std::string_view ANCHOR_KEY = "FerrowModelInfoHash";
    static constexpr std::string_view CHANNEL_KEY = "ModelChannel";
    static constexpr std::string_view AUTO_UPDATE_KEY = "AutoUpdateModel";
    static constexpr std::string_view PUBLIC_KEY_INFO_KEY = "FLModelVerificationKey";
    // The administrator's pin: this version may be installed even over a newer one.
    static constexpr std::string_view PINNED_VERSION_INFO_KEY = "FLModelPinnedVersion";
    // The highest version this agent installed: nothing older is installed after it, unless pinned.
    static constexpr std::string_view VERSION_FLOOR_KEY = "FerrowModelVersionFloor";
    static constexpr std::string_view DEFAULT_CHANNEL = "stable";
    static constexpr std::string_view LABEL_MAP_ENTRY = "models/secrets/onnx/label2id.json";
    static constexpr std::string_view MODEL_FILE_ENTRY = "models/secrets/onnx/model_fp32.onnx";
    static constexpr Duration CHECK_INTERVAL = std::chrono::seconds(86400);
    static constexpr Duration CHECK_TOLERANCE = std::chrono::seconds(3600);
    static constexpr Duration STOP_AND_RECOVER_DELAY = std::chrono::seconds(2);
    static constexpr std::size_t MAX_MANIFEST_BYTES = 1 << 20;

    explicit ModelUpdateChecker(ModelUpdateCheckerDeps deps);
    ~ModelUpdateChecker() override;
    ModelUpdateChecker(const ModelUpdateChecker&) = delete;
    ModelUpdateChecker& operator=(const ModelUpdateChecker&) = delete;

    // ---- what the agent calls ----------------------------------------------------------------
    void setDelegate(std::weak_ptr<ModelUpdateCheckerDelegate> delegate) override { delegate_ = std::move(delegate); }
    Task<void> startModelChecks() override;
    void stopScheduledChecks() override;
    Task<void> verifyModelFile() override;
    Observable<ModelUpdateStatus>& updateStatus() override { return updateStatus_; }

    // ---- observable state ----------------------------------------------------------------------
    Observable<std::optional<std::string>>& installedVersion() { return installedVersion_; }
    Observable<bool>& isRetrying() { return isRetrying_; }
    Observable<double>& downloadProgress() { return downloadProgress_; }
    const std::optional<std::string>& installedChannel() const { return installedChannel_; }
    bool autoUpdateEnabled() const { return autoUpdateEnabled_; }
    std::optional<WallTime> lastChecked() const { return lastChecked_; }
    std::optional<WallTime> lastUpdated() const { return lastUpdated_; }
    int consecutiveFailures() const { return consecutiveFailures_; }
    bool hasScheduledChecks() const { return scheduler_.has_value(); }
    bool hasRetryScheduled() const { return retryWorkItem_.has_value(); }
    const std::vector<Duration>& retryDelays() const { return retryDelays_; }
    const ModelsFolder& modelsBase() const { return folder_; }

    // ---- checks ------------------------------------------------------------------------------
    void scheduleBackgroundChecks();
    Task<void> checkWithRetry();
    // True when no retry is needed.
    Task<bool> checkForUpdate();
    Task<std::optional<ModelManifest>> fetchManifest(std::string channel);
    Task<void> downloadAndInstall(ModelManifest manifest);
    bool verifySignature(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> signature);
    Task<void> handleExternalUpdate();

    // ---- integrity and recovery ----------------------------------------------------------------
    Task<bool> ensureModelInfo();
    Task<void> verifyIntegrity();
    Task<void> triggerRecovery(std::string reason);
    Task<void> stopAndRecover(std::string reason);
    Task<bool> recoverIfAbsent();

    // The channel and automatic-update settings as a check reads them.
    std::string configuredChannel();
    bool configuredAutoUpdate();

private:
    struct Alive {};
    struct RecoveryWait;

    Task<std::optional<ModelInfo>> readModelInfo();
    Task<std::optional<std::string>> modelInfoHash();
    Task<void> saveAnchorOfInstalledInfo();
    void setStatus(ModelUpdateStatus status) { updateStatus_.set(status); }
    void log(LogLevel level, std::string message);
    void reportTelemetry(std::string suffix, std::string message);
    void notifyPendingUpdate(const std::string& version);
    void scheduleNextActivityRun();
    template <typename F>
    Task<std::invoke_result_t<F>> blocking(F fn) {
        if (d_.workers) co_return co_await onWorker(*d_.workers, std::move(fn));
        co_return fn();
    }
    Task<void> recoverIfAbsentOnce(bool& succeeded);
    std::optional<std::string> pinnedVersion();
    bool verifyManifestSignature(const ModelManifest& manifest);
    // Throws when the entry may not be downloaded: a manifest signature that fails, an unsigned
    // entry over plain http, or a version below the floor that nobody pinned.
    Task<void> checkBeforeDownload(const ModelManifest& manifest);
    Task<void> raiseVersionFloor(std::string version);

    ModelUpdateCheckerDeps d_;
    ModelsFolder folder_;
    std::weak_ptr<ModelUpdateCheckerDelegate> delegate_;
    Observable<ModelUpdateStatus> updateStatus_;
    Observable<std::optional<std::string>> installedVersion_;
    std::optional<std::string> installedChannel_;
    bool autoUpdateEnabled_ = true;
    std::optional<WallTime> lastChecked_;
    std::optional<WallTime> lastUpdated_;
    Observable<bool> isRetrying_;
    Observable<double> downloadProgress_;

    std::optional<Cancelable> scheduler_;
    std::optional<Cancelable> retryWorkItem_;
    int consecutiveFailures_ = 0;
    std::vector<Duration> retryDelays_{std::chrono::seconds(300), std::chrono::seconds(3600)};
    bool isOperationInProgress_ = false;
    // One recovery at a time; a second caller waits for the running one's outcome.
    bool recoveryRunning_ = false;
    bool lastRecoverySucceeded_ = false;
    std::vector<std::coroutine_handle<>> recoveryWaiters_;
    Subscription externalUpdates_;
    std::shared_ptr<Alive> alive_ = std::make_shared<Alive>();
};

}  // namespace fl
