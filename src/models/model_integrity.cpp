// Integrity of the installed model files and recovery of a damaged or missing installation.

#include "backend/keychain_helper.h"
#include "models/model_archive.h"
#include "models/model_update_checker.h"
#include "models/model_update_error.h"
#include "runtime/async.h"

namespace fl {

namespace fs = std::filesystem;

namespace {

// An entry of "files" ("models/...") on disk.
fs::path onDisk(const ModelsFolder& folder, std::string_view entry) {
    // Drops the first seven characters of the entry and joins the rest to base(), so
    // "models/label2id.json" becomes base()/"label2id.json"; the entry is expected to start with
    // "models/", as the manifest's keys do.
    constexpr std::string_view PREFIX = "models/";
    return folder.base() / fs::path(std::string(entry.substr(PREFIX.size())));
}

}  // namespace

// An awaiter that always suspends and parks the caller's handle in recoveryWaiters_.
// recoverIfAbsent resumes every parked handle once the running recovery ends, and the waiter then
// reads lastRecoverySucceeded_ itself, because await_resume returns nothing.
struct ModelUpdateChecker::RecoveryWait {
    ModelUpdateChecker& checker;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) { checker.recoveryWaiters_.push_back(h); }
    void await_resume() const noexcept {}
};

// isOperationInProgress_ makes a call that overlaps a running one return at once. An interrupted
// install is restored before model_info.json is looked for, so a half-finished swap is repaired
// rather than treated as missing and downloaded again. Integrity is verified only when the info is
// present and recovery did not end in failed. Background checks are scheduled on every path that
// reaches the end.
Task<void> ModelUpdateChecker::startModelChecks() {
    if (isOperationInProgress_) co_return;
    isOperationInProgress_ = true;
    folder_.restoreInterruptedInstall();
    const bool present = co_await ensureModelInfo();
    if (present && updateStatus_.value() != ModelUpdateStatus::failed) co_await verifyIntegrity();
    scheduleBackgroundChecks();
    isOperationInProgress_ = false;
}

// std::filesystem::exists with an error_code returns false when it fails, so an unreadable folder
// is treated like a missing file and goes to recovery.
Task<bool> ModelUpdateChecker::ensureModelInfo() {
    std::error_code ec;
    if (fs::exists(folder_.modelInfoPath(), ec)) co_return true;
    co_return co_await recoverIfAbsent();
}

// The checks run in order: model_info.json is decoded, its file hash is compared with the keychain
// anchor (or seeds a missing one), the version floor is raised, and then label2id.json is hashed
// against its entry in "files". The model file is left to verifyModelFile. The first failing step
// starts recovery and ends the method.
Task<void> ModelUpdateChecker::verifyIntegrity() {
    auto info = co_await readModelInfo();
    if (!info) {
        setStatus(ModelUpdateStatus::unknown);
        log(LogLevel::error, "model_info.json missing or malformed on startup");
        co_await triggerRecovery("model_info.json missing");
        co_return;
    }
    installedVersion_.set(info->version);
    installedChannel_ = info->channel;

    auto hash = co_await modelInfoHash();
    if (!hash) {
        co_await triggerRecovery("model_info.json unreadable");
        co_return;
    }
    auto anchor = co_await d_.keychain.read(std::string(ANCHOR_KEY));
    // Only an anchor that exists and differs counts as tampering; a missing anchor falls through
    // to seeding below.
    if (anchor && *anchor != *hash) {
        log(LogLevel::error, "model_info.json tampered \u2014 hash mismatch. Triggering recovery.");
        co_await triggerRecovery("model_info.json tampered");
        co_return;
    }
    if (!anchor) {
        // The save's status is ignored, so the warning is logged even when seeding failed, and the
        // next start will seed again.
        KeychainStatus saved = co_await d_.keychain.save(std::string(ANCHOR_KEY), *hash);
        (void)saved;
        log(LogLevel::warn, "No integrity anchor found \u2014 first install, seeding keyring.");
    }
    // A trusted installation: no recovery may later bring back anything older.
    co_await raiseVersionFloor(info->version);

    // Without a files map only the hash of model_info.json was checked above.
    if (!info->files) {
        log(LogLevel::warn, "model_info.json has no files manifest \u2014 pre-integrity install, skipping file checks");
        co_return;
    }
    auto entry = info->files->find(std::string(LABEL_MAP_ENTRY));
    if (entry == info->files->end()) {
        log(LogLevel::error, "model_info.json missing entry for " + std::string(LABEL_MAP_ENTRY));
        co_await triggerRecovery("label2id.json not in files manifest");
        co_return;
    }
    // A small file: hashed in place; the model file itself is hashed off the main thread.
    auto labelsHash = sha256HexOfFile(onDisk(folder_, LABEL_MAP_ENTRY));
    // Nothing comes back when the file cannot be read, which is treated like a missing file.
    if (!labelsHash) {
        log(LogLevel::error, "label2id.json missing at expected path");
        co_await triggerRecovery("label2id.json missing");
        co_return;
    }
    // A plain string comparison, so the hex digits on disk and in the map must match in case as
    // well.
    if (*labelsHash != entry->second) {
        log(LogLevel::error, "label2id.json tampered \u2014 hash mismatch. Triggering recovery.");
        co_await triggerRecovery("label2id.json tampered");
    }
}

// Returns quietly when there is no info or no files map. A missing model entry is only logged,
// unlike the label map entry, which starts recovery. The hash is computed through blocking, and a
// missing or mismatched file goes through stopAndRecover rather than straight to triggerRecovery.
Task<void> ModelUpdateChecker::verifyModelFile() {
    auto info = co_await readModelInfo();
    if (!info || !info->files) co_return;
    auto entry = info->files->find(std::string(MODEL_FILE_ENTRY));
    if (entry == info->files->end()) {
        log(LogLevel::error, "model_info.json missing entry for " + std::string(MODEL_FILE_ENTRY));
        co_return;
    }
    const fs::path model = onDisk(folder_, MODEL_FILE_ENTRY);
    auto modelHash = co_await blocking([model] { return sha256HexOfFile(model); });
    if (!modelHash) {
        log(LogLevel::error, "model_fp32.onnx missing at expected path");
        co_await stopAndRecover("model_fp32.onnx missing");
        co_return;
    }
    if (*modelHash != entry->second) {
        log(LogLevel::error, "model_fp32.onnx tampered \u2014 hash mismatch. Stopping engine and recovering.");
        co_await stopAndRecover("model_fp32.onnx tampered");
    }
}

// The delegate is told first, so the engine can stop using the file, and STOP_AND_RECOVER_DELAY
// passes before the folder is wiped.
Task<void> ModelUpdateChecker::stopAndRecover(std::string reason) {
    if (auto delegate = delegate_.lock()) delegate->modelIntegrityFailed();
    const bool waited = co_await sleep(STOP_AND_RECOVER_DELAY);
    (void)waited;  // a cancelled wait still recovers
    co_await triggerRecovery(std::move(reason));
}

// folder_ is copied so the blocking lambda owns its own ModelsFolder. The anchor is deleted, so
// that the reinstall's model_info.json can be anchored anew instead of matching the old hash.
// recoverIfAbsent then downloads only if model_info.json is gone.
Task<void> ModelUpdateChecker::triggerRecovery(std::string reason) {
    log(LogLevel::error, "Recovery triggered: " + reason);
    setStatus(ModelUpdateStatus::recovering);
    const ModelsFolder folder = folder_;
    co_await blocking([folder] { folder.removeContents(); });
    co_await d_.keychain.deleteItem(std::string(ANCHOR_KEY));
    const bool recovered = co_await recoverIfAbsent();
    (void)recovered;
}

// Single flight: while a recovery runs, later callers wait for it and return its result. The flag
// is cleared, the result stored and the waiters posted before any exception is rethrown, so
// waiters are released even when the run throws, and then see false.
Task<bool> ModelUpdateChecker::recoverIfAbsent() {
    if (recoveryRunning_) {
        co_await RecoveryWait{*this};
        co_return lastRecoverySucceeded_;
    }
    recoveryRunning_ = true;
    bool succeeded = false;
    std::exception_ptr failure;
    try {
        co_await recoverIfAbsentOnce(succeeded);
    } catch (...) {
        failure = std::current_exception();
    }
    recoveryRunning_ = false;
    lastRecoverySucceeded_ = succeeded;
    // std::exchange empties the list before resuming. Each waiter is posted to the main executor
    // rather than resumed inline, so it continues after this frame has finished its own steps.
    for (auto waiter : std::exchange(recoveryWaiters_, {})) d_.main.post([waiter] { waiter.resume(); });
    if (failure) std::rethrow_exception(failure);
    co_return succeeded;
}

Task<void> ModelUpdateChecker::recoverIfAbsentOnce(bool& succeeded) {
    const fs::path base = folder_.base();
    std::error_code ec;
    if (fs::exists(folder_.modelInfoPath(), ec)) {
        succeeded = true;
        co_return;
    }
    // A model installed here once leaves its version floor behind: without one this is a first
    // run, where having no model yet is normal.
    const auto floor = co_await d_.keychain.read(std::string(VERSION_FLOOR_KEY));
    if (floor && !floor->empty()) {
        log(LogLevel::warn, "model_info.json absent \u2014 initiating recovery");
    } else {
        log(LogLevel::info, "No model installed yet \u2014 downloading the published one");
    }
    setStatus(ModelUpdateStatus::recovering);
    if (auto delegate = delegate_.lock()) delegate->modelRecoveryStarted();

    // create_directories leaves ec clear when the folder already exists, so created means the
    // folder is usable, not that it is new. An error from permissions is not checked.
    fs::create_directories(base, ec);
    const bool created = !ec;
    if (created) fs::permissions(base, fs::perms::owner_all, ec);
    auto fail = [this] {
        setStatus(ModelUpdateStatus::failed);
        if (auto delegate = delegate_.lock()) delegate->modelRecoveryFailed();
    };
    if (!created) {
        fail();
        co_return;
    }
    // The channel comes from the settings, not from the removed installation's info.
    const std::string channel = configuredChannel();
    auto manifest = co_await fetchManifest(channel);
    if (!manifest) {
        fail();
        co_return;
    }
    std::exception_ptr failure;
    try {
        co_await downloadAndInstall(*manifest);
    } catch (const CancelledError&) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        fail();
        try {
            std::rethrow_exception(failure);
        } catch (const ModelUpdateError& e) {
            // Missing-directory and manifest-unavailable errors are not sent to telemetry. Other
            // ModelUpdateErrors are sent under their telemetry name, other std::exceptions are
            // only logged, and exceptions of any other type are dropped.
            if (e.kind() != ModelUpdateError::Kind::directoryUnavailable &&
                e.kind() != ModelUpdateError::Kind::manifestUnavailable) {
                reportTelemetry("ModelUpdate_RecoveryFailed_" + e.telemetryName(),
                                "Model recovery failed [" + e.telemetryName() + "]: " + e.what());
            }
        } catch (const std::exception& e) {
            log(LogLevel::error, std::string("Recovery failed: ") + e.what());
        } catch (...) {
        }
        co_return;
    }
    // The anchor is taken from the freshly installed model_info.json, so the next verifyIntegrity
    // matches. The manifest's version is safe to publish here because downloadAndInstall refused
    // any archive whose own version differed.
    co_await saveAnchorOfInstalledInfo();
    installedVersion_.set(manifest->version);
    installedChannel_ = channel;
    lastUpdated_ = d_.main.wallNow();
    setStatus(ModelUpdateStatus::upToDate);
    succeeded = true;
}

}  // namespace fl
