/*
 * Keeps the installed model current: on a timer it fetches the channel's manifest, compares
 * versions and, when allowed, downloads, verifies, unpacks and installs the archive. Verification
 * checks the SHA-256, the Ed25519 signatures of the archive and, when present, of the manifest
 * entry, and a version floor kept in the keychain. The observable status, version, retry flag and
 * progress are set on the main executor. A failed check is retried along retryDelays_. Timers and
 * the cross-process signal hold only a weak reference to alive_, so callbacks arriving after
 * destruction do nothing.
 */
#include "models/model_update_checker.h"

#include "models/manifest_signing.h"

#include "backend/keychain_helper.h"
#include "diagnostics/telemetry_reporter.h"
#include "models/manifest_parser.h"
#include "models/model_archive.h"
#include "models/model_update_error.h"
#include "ports/bundle_info.h"
#include "ports/cross_process_signal.h"
#include "ports/paths.h"
#include "ports/settings.h"
#include "runtime/async.h"
#include "runtime/console.h"
#include "runtime/hash.h"
#include "runtime/http_client.h"
#include "runtime/uuid.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

namespace fl {

namespace fs = std::filesystem;

namespace {

// Reads the whole file into memory, and gives nothing when it cannot be opened or the read fails.
std::optional<Bytes> readFileBytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    if (in.bad()) return std::nullopt;
    const std::string text = s.str();
    return Bytes(text.begin(), text.end());
}

std::string lowerCased(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// A channel name goes into the manifest's address: nothing that could change the path.
bool isChannelName(std::string_view channel) {
    // At most 64 characters from letters, digits, '-', '_' and '.', and never "." or "..":
    // "beta-2" passes, while "a/b" and ".." are rejected, so the name stays one path segment.
    if (channel.empty() || channel.size() > 64) return false;
    return std::all_of(channel.begin(), channel.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
    }) && channel != "." && channel != "..";
}

// Gives what() of a std::exception, and "unknown error" for a null pointer or any other thrown
// type.
std::string describe(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
    }
    return "unknown error";
}

}  // namespace

// The crossProcess port is optional. When present, the signal spawns handleExternalUpdate on the
// main executor, guarded by the weak copy of alive_.
ModelUpdateChecker::ModelUpdateChecker(ModelUpdateCheckerDeps deps)
    : d_(std::move(deps)),
      folder_(d_.paths.appDataDirectory() / "Models"),
      updateStatus_(d_.main, ModelUpdateStatus::unknown),
      installedVersion_(d_.main, std::nullopt),
      isRetrying_(d_.main, false),
      downloadProgress_(d_.main, 0.0) {
    if (d_.crossProcess) {
        std::weak_ptr<Alive> weak = alive_;
        externalUpdates_ = d_.crossProcess->observe(std::string(MODEL_UPDATED_SIGNAL), [this, weak] {
            if (weak.expired()) return;
            spawn(d_.main, handleExternalUpdate());
        });
    }
}

// Cancels the pending check and retry timers, and their closures also check the weak alive_
// reference.
ModelUpdateChecker::~ModelUpdateChecker() {
    if (scheduler_) scheduler_->cancel();
    if (retryWorkItem_) retryWorkItem_->cancel();
}

void ModelUpdateChecker::log(LogLevel level, std::string message) {
    d_.localLog.log(std::move(message), level, std::string(LOG_CATEGORY));
}

// Posted to the main executor with the phase prefixed by "ModelUpdateChecker_". The reporter is
// captured by reference, so it must outlive the posted task.
void ModelUpdateChecker::reportTelemetry(std::string suffix, std::string message) {
    TelemetryReporter& telemetry = d_.telemetry;
    d_.main.post([&telemetry, phase = "ModelUpdateChecker_" + suffix, message = std::move(message)]() mutable {
        telemetry.report(std::move(message), std::move(phase));
    });
}

// An empty setting counts as unset and falls back to DEFAULT_CHANNEL.
std::string ModelUpdateChecker::configuredChannel() {
    auto channel = d_.settings.stringValue(std::string(CHANNEL_KEY));
    if (channel && !channel->empty()) return *channel;
    return std::string(DEFAULT_CHANNEL);
}

// Auto-update is on when the key is absent, and also when a stored value cannot be read as a bool.
bool ModelUpdateChecker::configuredAutoUpdate() {
    if (!d_.settings.hasValue(std::string(AUTO_UPDATE_KEY))) return true;
    return d_.settings.boolValue(std::string(AUTO_UPDATE_KEY)).value_or(true);
}

// model_info.json is a few hundred bytes: read where it is needed, like the other small files.
Task<std::optional<ModelInfo>> ModelUpdateChecker::readModelInfo() {
    auto bytes = readFileBytes(folder_.modelInfoPath());
    if (!bytes) co_return std::nullopt;
    co_return ModelInfo::decode(toString(*bytes));
}

Task<std::optional<std::string>> ModelUpdateChecker::modelInfoHash() { co_return sha256HexOfFile(folder_.modelInfoPath()); }

// The anchor is the SHA-256 of model_info.json as it sits on disk. Nothing is saved when the file
// cannot be hashed.
Task<void> ModelUpdateChecker::saveAnchorOfInstalledInfo() {
    auto hash = co_await modelInfoHash();
    if (!hash) co_return;
    KeychainStatus saved = co_await d_.keychain.save(std::string(ANCHOR_KEY), *hash);
    (void)saved;  // failures are logged by the keychain helper
}

// Does nothing when the delegate is gone.
void ModelUpdateChecker::notifyPendingUpdate(const std::string& version) {
    if (auto delegate = delegate_.lock()) {
        delegate->setPendingModelUpdate(PendingModelUpdate{version, d_.main.wallNow()});
        delegate->evaluatePendingModelUpdate();
    }
}

// ---- schedule --------------------------------------------------------------------------------

void ModelUpdateChecker::scheduleBackgroundChecks() {
    // scheduler_ makes a repeat call a no-op until stopScheduledChecks clears it.
    if (scheduler_) return;
    scheduleNextActivityRun();
}

void ModelUpdateChecker::scheduleNextActivityRun() {
    std::weak_ptr<Alive> weak = alive_;
    // The next run is scheduled before the check is spawned, so checks start every CHECK_INTERVAL
    // however long one takes, and scheduler_ always holds the latest timer.
    scheduler_ = d_.main.postAfter(CHECK_INTERVAL, [this, weak] {
        if (weak.expired()) return;
        scheduleNextActivityRun();
        spawn(d_.main, checkWithRetry());
    });
}

// Also cancels any pending retry and resets the failure count, so the next start begins with the
// first retry delay.
void ModelUpdateChecker::stopScheduledChecks() {
    if (!scheduler_) return;
    scheduler_->cancel();
    scheduler_.reset();
    if (retryWorkItem_) retryWorkItem_->cancel();
    retryWorkItem_.reset();
    consecutiveFailures_ = 0;
    isRetrying_.set(false);
}

// The nth consecutive failure waits retryDelays_[n-1]. Once all delays are used, the count resets
// and retrying stops, leaving the regular interval to try again. Retries run on their own timer
// alongside the scheduled checks.
Task<void> ModelUpdateChecker::checkWithRetry() {
    const bool succeeded = co_await checkForUpdate();
    if (succeeded) {
        consecutiveFailures_ = 0;
        isRetrying_.set(false);
        if (retryWorkItem_) retryWorkItem_->cancel();
        retryWorkItem_.reset();
        co_return;
    }
    // Protection stopped while the check ran: no retries until the next start.
    if (!scheduler_ || consecutiveFailures_ >= static_cast<int>(retryDelays_.size())) {
        consecutiveFailures_ = 0;
        isRetrying_.set(false);
        co_return;
    }
    const Duration delay = retryDelays_[static_cast<std::size_t>(consecutiveFailures_)];
    ++consecutiveFailures_;
    isRetrying_.set(true);
    const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(delay).count();
    log(LogLevel::warn, "Model check failed \u2014 retrying in " + std::to_string(minutes) + "m (" +
                            std::to_string(consecutiveFailures_) + "/" + std::to_string(retryDelays_.size()) + ")");
    std::weak_ptr<Alive> weak = alive_;
    retryWorkItem_ = d_.main.postAfter(delay, [this, weak] {
        if (weak.expired()) return;
        spawn(d_.main, checkWithRetry());
    });
}

// ---- the check ---------------------------------------------------------------------------------

Task<bool> ModelUpdateChecker::checkForUpdate() {
    // A cycle that meets a recovery or download in progress counts as a success, so it never
    // schedules a retry.
    const auto status = updateStatus_.value();
    if (status == ModelUpdateStatus::recovering || status == ModelUpdateStatus::downloading) co_return true;

    auto info = co_await readModelInfo();
    if (!info) {
        setStatus(ModelUpdateStatus::unknown);
        log(LogLevel::warn, "model_info.json missing or malformed \u2014 skipping cycle");
        // Returns true, so no retry; a missing model is left to recovery rather than to this
        // cycle.
        co_return true;
    }
    installedVersion_.set(info->version);
    installedChannel_ = info->channel;
    const std::string channel = configuredChannel();
    autoUpdateEnabled_ = configuredAutoUpdate();

    auto manifest = co_await fetchManifest(channel);
    lastChecked_ = d_.main.wallNow();
    // A missing manifest returns false and leads to retries; so does a failed install below.
    if (!manifest) co_return false;

    const int order = compareVersions(info->version, manifest->version);
    if (order == 0) {
        setStatus(ModelUpdateStatus::upToDate);
        co_return true;
    }
    // Only a version the administrator pinned may replace a newer one.
    const bool pinnedBack = order > 0 && pinnedVersion() == manifest->version;
    // Installed 3.1 with manifest 3.0: this becomes aheadOfChannel, unless the bundle pins "3.0",
    // in which case the check goes on to install 3.0.
    if (order > 0 && !pinnedBack) {
        setStatus(ModelUpdateStatus::aheadOfChannel);
        co_return true;
    }
    // Without a bundle version "0" is used. An empty minAppVersion never marks the model
    // incompatible, since any non-empty version compares newer than "".
    const std::string appVersion = d_.bundle.infoString("CFBundleShortVersionString").value_or("0");
    if (compareVersions(appVersion, manifest->minAppVersion) < 0) {
        setStatus(ModelUpdateStatus::incompatible);
        log(LogLevel::warn, "Model " + manifest->version + " requires app " + manifest->minAppVersion + ", installed " +
                                appVersion);
        co_return true;
    }
    if (!autoUpdateEnabled_) {
        setStatus(ModelUpdateStatus::updateAvailable);
        co_return true;
    }

    setStatus(ModelUpdateStatus::downloading);
    std::exception_ptr failure;
    try {
        co_await downloadAndInstall(*manifest);
    } catch (...) {
        failure = std::current_exception();
    }
    // The anchor is saved after install so that it hashes the new model_info.json. The engine
    // picks up the model through the pending-update notice, not here.
    if (!failure) {
        co_await saveAnchorOfInstalledInfo();
        setStatus(ModelUpdateStatus::upToDate);
        lastUpdated_ = d_.main.wallNow();
        installedVersion_.set(manifest->version);
        installedChannel_ = channel;
        notifyPendingUpdate(manifest->version);
        log(LogLevel::warn, "Model updated to " + manifest->version + " \u2014 lazy swap on next dlp_engine launch");
        co_return true;
    }
    setStatus(ModelUpdateStatus::failed);
    log(LogLevel::error, "Update failed: " + describe(failure));
    try {
        std::rethrow_exception(failure);
    } catch (const ModelUpdateError& e) {
        if (e.kind() != ModelUpdateError::Kind::directoryUnavailable &&
            e.kind() != ModelUpdateError::Kind::manifestUnavailable) {
            reportTelemetry("ModelUpdate_UpdateFailed_" + e.telemetryName(),
                            "Model update failed [" + e.telemetryName() + "]: " + e.what());
        }
    } catch (...) {
    }
    co_return false;
}

Task<std::optional<ModelManifest>> ModelUpdateChecker::fetchManifest(std::string channel) {
    std::string base = d_.modelStoreBase;
    while (!base.empty() && base.back() == '/') base.pop_back();
    const std::string url = base + "/ferrowline-models/" + channel + "/manifest.xml";
    if (!isChannelName(channel) || !isDownloadableUrl(url)) co_return std::nullopt;

    HttpRequest request;
    request.url = url;
    request.timeout = std::chrono::seconds(60);
    request.maxResponseBytes = MAX_MANIFEST_BYTES;
    std::optional<HttpResponse> response;
    try {
        response = co_await d_.http.send(std::move(request));
    } catch (const CancelledError&) {
        throw;
    } catch (const std::exception& e) {
        log(LogLevel::error, "Manifest fetch error for channel '" + channel + "': " + e.what());
        co_return std::nullopt;
    }
    // Any body is parsed whatever the status: an error page simply yields no entry.
    ManifestParser parser(channel);
    // The size is checked again on the body received, in addition to the request's
    // maxResponseBytes.
    if (response->body.size() > MAX_MANIFEST_BYTES || !parser.parse(response->body) || !parser.result()) {
        log(LogLevel::error, "Manifest XML parse failed for channel '" + channel + "'");
        co_return std::nullopt;
    }
    co_return parser.result();
}

// Verifies the archive's signature with the key from the bundle's info. A missing or undecodable
// key fails verification and is reported.
bool ModelUpdateChecker::verifySignature(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> signature) {
    auto text = d_.bundle.infoString(std::string(PUBLIC_KEY_INFO_KEY));
    auto key = text ? decodeEd25519PublicKey(*text) : std::nullopt;
    if (!key) {
        log(LogLevel::error, "FLModelVerificationKey missing or invalid in Info.plist");
        reportTelemetry("ModelUpdate_MissingPublicKey",
                        "FLModelVerificationKey missing or invalid in Info.plist \u2014 app bundle problem");
        return false;
    }
    return verifyEd25519(*key, signature, bytes);
}

// An empty pinned value counts as none.
std::optional<std::string> ModelUpdateChecker::pinnedVersion() {
    auto pinned = d_.bundle.infoString(std::string(PINNED_VERSION_INFO_KEY));
    if (!pinned || pinned->empty()) return std::nullopt;
    return pinned;
}

// Signs over the text built from the channel, version, sha256 and minAppVersion. Any change to one
// of these four fields fails verification.
bool ModelUpdateChecker::verifyManifestSignature(const ModelManifest& manifest) {
    auto text = d_.bundle.infoString(std::string(PUBLIC_KEY_INFO_KEY));
    auto key = text ? decodeEd25519PublicKey(*text) : std::nullopt;
    if (!key) {
        log(LogLevel::error, "FLModelVerificationKey missing or invalid in Info.plist");
        reportTelemetry("ModelUpdate_MissingPublicKey",
                        "FLModelVerificationKey missing or invalid in Info.plist \u2014 app bundle problem");
        return false;
    }
    const std::string signedText =
        modelManifestSigningText(manifest.channel, manifest.version, manifest.sha256, manifest.minAppVersion);
    return verifyEd25519(*key, manifest.manifestSignature,
                         std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(signedText.data()),
                                                       signedText.size()));
}

// A signed entry must verify, while an unsigned one must at least be served over https. Then the
// floor: with floor "3.2", manifest "3.1" is refused unless the bundle pins "3.1". "3.2" itself
// passes, since only strictly older versions are refused.
Task<void> ModelUpdateChecker::checkBeforeDownload(const ModelManifest& manifest) {
    if (!manifest.manifestSignature.empty()) {
        if (!verifyManifestSignature(manifest)) {
            reportTelemetry("ModelUpdate_SignatureInvalid", "Manifest signature verification failed for model " +
                                                                manifest.version);
            throw ModelUpdateError::signatureInvalid();
        }
    } else if (!manifest.downloadURL.starts_with("https://")) {
        // Nothing vouches for an unsigned entry but the archive's own signature: the transport
        // must at least keep others on the path from choosing what is offered.
        throw ModelUpdateError::insecureDownload(manifest.downloadURL);
    }
    auto floor = co_await d_.keychain.read(std::string(VERSION_FLOOR_KEY));
    if (floor && !floor->empty() && compareVersions(manifest.version, *floor) < 0 &&
        pinnedVersion() != manifest.version) {
        throw ModelUpdateError::downgradeRefused(manifest.version, *floor);
    }
}

// The floor only rises: with floor 3.2, version 3.1 or 3.2 leaves it alone, while 3.3 replaces it.
// An absent or empty floor is always replaced.
Task<void> ModelUpdateChecker::raiseVersionFloor(std::string version) {
    auto floor = co_await d_.keychain.read(std::string(VERSION_FLOOR_KEY));
    if (floor && !floor->empty() && compareVersions(version, *floor) <= 0) co_return;
    KeychainStatus saved = co_await d_.keychain.save(std::string(VERSION_FLOOR_KEY), version);
    (void)saved;  // failures are logged by the keychain helper
}

// The steps run in order: pre-download checks, download into a fresh uuid-named folder under the
// temporary directory, read and hash, checksum, archive signature, extraction to staging,
// model_info.json presence and match, install, cleanup, and finally raising the floor. Any failure
// after the download leads to the work folder being removed before the error is rethrown.
Task<void> ModelUpdateChecker::downloadAndInstall(ModelManifest manifest) {
    co_await checkBeforeDownload(manifest);
    const fs::path work = d_.paths.temporaryDirectory() / ("ferrowline-model-" + Uuid::random().toString());
    fs::create_directories(work);
    auto removeWork = [work] {
        std::error_code ec;
        fs::remove_all(work, ec);
    };
    const fs::path archive = work / "model.zip";

    std::optional<Bytes> bytes;
    std::string digest;
    std::exception_ptr failure;
    try {
        d_.console.print("Downloading models " + manifest.downloadURL + " to " + archive.string());
        downloadProgress_.set(0.0);
        std::weak_ptr<Alive> weak = alive_;
        Executor& main = d_.main;
        // The downloader may call this from its transfer thread, so each fraction is posted to the
        // main executor. The weak check drops updates that arrive after the checker is gone.
        auto onProgress = [this, weak, &main](double fraction) {
            main.post([this, weak, fraction] {
                if (!weak.expired()) downloadProgress_.set(fraction);
            });
        };
        co_await d_.downloader.download(manifest.downloadURL, archive, onProgress);
        // Reading and hashing run through blocking, and the whole archive is kept in memory for
        // the signature check below.
        auto read = co_await blocking([archive]() -> std::pair<std::optional<Bytes>, std::string> {
            auto content = readFileBytes(archive);
            if (!content) return {std::nullopt, {}};
            return {std::move(content), sha256Hex(std::span<const std::uint8_t>(*content))};
        });
        bytes = std::move(read.first);
        digest = std::move(read.second);
        if (!bytes) throw std::runtime_error("cannot read the downloaded model archive");
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        removeWork();
        std::rethrow_exception(failure);
    }

    // The manifest's digest is lower-cased before the comparison, so an upper-case hex value in
    // the manifest still matches.
    const std::string expected = lowerCased(manifest.sha256);
    if (digest != expected) {
        reportTelemetry("ModelUpdate_ChecksumMismatch", "Checksum mismatch for model " + manifest.version +
                                                            ". Expected: " + expected + " Got: " + digest);
        removeWork();
        throw ModelUpdateError::checksumMismatch(expected, digest);
    }
    if (!verifySignature(*bytes, manifest.signature)) {
        reportTelemetry("ModelUpdate_SignatureInvalid", "Signature verification failed for model " + manifest.version);
        removeWork();
        throw ModelUpdateError::signatureInvalid();
    }
    // The in-memory archive copy is released before extraction, which reads the file on disk
    // instead.
    bytes.reset();

    // Unpacked beside the models folder, so that the swap is a rename on one file system.
    const fs::path staging = folder_.newStagingFolder();
    const ModelsFolder folder = folder_;
    // Any extraction error is kept in failure so that the cleanup below still runs. Only
    // extractionFailed is logged and reported with its exit code.
    try {
        co_await blocking([archive, staging] { extractModelArchive(archive, staging); });
    } catch (const ModelUpdateError& e) {
        failure = std::current_exception();
        if (e.kind() == ModelUpdateError::Kind::extractionFailed) {
            log(LogLevel::error, e.what());
            reportTelemetry("ModelUpdate_ExtractionFailed",
                            "Zip extraction failed with exit code " + std::to_string(e.exitCode()));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        const bool hasInfo = co_await blocking([staging] {
            std::error_code ec;
            return fs::is_regular_file(staging / "models" / "model_info.json", ec);
        });
        if (!hasInfo) {
            reportTelemetry("ModelUpdate_MissingModelInfo",
                            "model_info.json missing from extracted zip \u2014 publishing pipeline error");
            failure = std::make_exception_ptr(ModelUpdateError::missingModelInfo());
        }
    }
    if (!failure) {
        // The archive is signed as a whole: its own model_info.json says which version and channel
        // it really is, whatever an unsigned manifest claimed.
        const auto staged = co_await blocking([staging] {
            auto bytes = readFileBytes(staging / "models" / "model_info.json");
            return bytes ? ModelInfo::decode(toString(*bytes)) : std::nullopt;
        });
        // The channel is compared only when the manifest names one.
        std::string mismatch;
        if (!staged) {
            mismatch = "model_info.json cannot be read";
        } else if (staged->version != manifest.version) {
            mismatch = "the archive holds version " + staged->version + ", the manifest says " + manifest.version;
        } else if (!manifest.channel.empty() && staged->channel != manifest.channel) {
            mismatch = "the archive is of channel " + staged->channel + ", the manifest's is " + manifest.channel;
        }
        if (!mismatch.empty()) {
            reportTelemetry("ModelUpdate_ManifestMismatch", "Model archive does not match its manifest: " + mismatch);
            failure = std::make_exception_ptr(ModelUpdateError::manifestMismatch(mismatch));
        }
    }
    if (!failure) {
        try {
            co_await blocking([folder, staging] { folder.install(staging / "models"); });
        } catch (...) {
            failure = std::current_exception();
        }
    }
    // Staging and the work folder are removed whether or not a step failed. The floor is raised
    // only after a successful install.
    co_await blocking([staging, removeWork] {
        std::error_code ec;
        fs::remove_all(staging, ec);
        removeWork();
    });
    if (failure) std::rethrow_exception(failure);
    co_await raiseVersionFloor(manifest.version);
}

// Another process has installed a model: its model_info.json is re-anchored and its version
// published, so the next integrity check does not see a hash mismatch.
Task<void> ModelUpdateChecker::handleExternalUpdate() {
    const bool present = co_await ensureModelInfo();
    (void)present;
    auto info = co_await readModelInfo();
    if (!info) co_return;
    co_await saveAnchorOfInstalledInfo();
    installedVersion_.set(info->version);
    installedChannel_ = info->channel;
    setStatus(ModelUpdateStatus::upToDate);
    lastUpdated_ = d_.main.wallNow();
    notifyPendingUpdate(info->version);
}

}  // namespace fl
