/*
 * Maintains the list of monitored applications. It downloads the list from the backend's targeting
 * endpoint, decodes it, hands it to the TargetManager, and caches the bytes in a file whose
 * SHA-256 is saved in the keychain first. While the scheduler is valid, two timers run on the main
 * executor. One is a refresh that downloads the full list every REFRESH_INTERVAL, or every
 * RETRY_INTERVAL while awaitingBackend_. The other is a check every CHECK_INTERVAL that names the
 * version in force and applies only changed bytes. Both paths reach apply, which updates version_,
 * appliedDigest_ and the flags. loadFromCache restores a list at start only when the file's hash
 * matches the keychain anchor, and purges the file otherwise.
 */
#include "policy/target_service.h"

#include "backend/api_error.h"
#include "backend/endpoints.h"
#include "backend/keychain_helper.h"
#include "diagnostics/telemetry_reporter.h"
#include "runtime/hash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

namespace fl {

namespace {

DomainError targetsError(int code, const std::string& description) {
    // Errors carry ERROR_DOMAIN with the code and text given by the caller.
    return DomainError(std::string(TargetService::ERROR_DOMAIN), code, description);
}

// The cache file is missing: the first run, or a purge.
struct NoCacheFile : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string readWholeFile(const std::filesystem::path& file) {
    std::error_code ec;
    // The error code from exists is ignored, so an unreadable directory counts as a missing file.
    // NoCacheFile lets loadFromCache tell a first run from a damaged cache.
    if (!std::filesystem::exists(file, ec)) {
        throw NoCacheFile("The file \u201C" + file.filename().string() + "\u201D couldn\u2019t be opened because there is no such file.");
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + file.string() + ": " + std::strerror(errno));
    // Binary mode keeps the bytes exactly as written, so their hash matches the anchor saved with
    // them.
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // bad() separates a read error from simply reaching the end of the file.
    if (in.bad()) throw std::runtime_error("cannot read " + file.string());
    return bytes;
}

// Written beside the file and renamed over it, private from its first byte, so a reader never
// sees half a configuration.
void writeAtomically(const std::filesystem::path& file, const std::string& bytes) {
    std::error_code ec;
    // A failure here is ignored; a missing directory then surfaces as the open failure below.
    std::filesystem::create_directories(file.parent_path(), ec);
    const std::filesystem::path temp = file.string() + ".tmp";
    ::unlink(temp.c_str());
    // A leftover temp file from an interrupted write was unlinked just above, so O_EXCL can
    // succeed. Mode 0600 applies from creation.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create " + temp.string());
    std::size_t written = 0;
    bool ok = true;
    // Loops over short writes and retries writes interrupted by a signal.
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    // Saved before fsync and close can overwrite errno, so a write error is the one reported.
    const int savedErrno = errno;
    // Syncing before the rename puts the new content on disk before it replaces the old file.
    ok = ok && ::fsync(fd) == 0;
    ::close(fd);
    // On any failure the temp file is removed and the previous cache file is left as it was.
    if (!ok || ::rename(temp.c_str(), file.c_str()) != 0) {
        // When ok still holds, the failure is the rename's, so its errno is read now.
        const int error = ok ? errno : savedErrno;
        ::unlink(temp.c_str());
        throw std::system_error(error, std::generic_category(), "cannot write " + file.string());
    }
}

}  // namespace

// cacheFile_ is built from directory_, which is declared and therefore initialised before it.
TargetService::TargetService(ConfigurationBackend& backend, KeychainHelper& keychain, TargetManager& targets,
                             std::filesystem::path dataDirectory, Executor& main, TelemetryReporter& telemetry,
                             Console& console)
    : backend_(backend),
      keychain_(keychain),
      targets_(targets),
      directory_(std::move(dataDirectory)),
      cacheFile_(directory_ / CACHE_FILE_NAME),
      main_(main),
      telemetry_(telemetry),
      console_(console),
      self_(std::make_shared<TargetService*>(this)) {}

// Stops the timers and tasks so no callback outlives the service's members.
TargetService::~TargetService() { invalidateScheduler(); }

void TargetService::startScheduler() {
    if (schedulerValid_) return;
    console_.print("[TargetService] Starting background activity scheduler...");
    schedulerValid_ = true;
    // After a failure to reach the backend the first refresh comes in 30 seconds rather than an
    // hour.
    scheduleNext(awaitingBackend_ ? RETRY_INTERVAL : REFRESH_INTERVAL);
    scheduleCheck();
}

void TargetService::invalidateScheduler() {
    // The flag is cleared first, so a callback already queued returns at its schedulerValid_
    // check.
    schedulerValid_ = false;
    activity_.cancel();
    running_.cancel();
    running_ = {};
    checkActivity_.cancel();
    checking_.cancel();
    checking_ = {};
}

void TargetService::scheduleCheck() {
    // Cancelling the previous timer keeps at most one check pending.
    checkActivity_.cancel();
    if (!schedulerValid_) return;
    std::weak_ptr<TargetService*> weak = self_;
    checkActivity_ = main_.postAfter(CHECK_INTERVAL, [weak] {
        auto self = weak.lock();
        if (!self || !(*self)->schedulerValid_) return;
        (*self)->checking_ = spawn((*self)->main_, (*self)->scheduledCheck());
    });
}

Task<void> TargetService::scheduledCheck() {
    // Without a configuration in force the retry of the refresh is what asks the backend.
    if (hasActiveConfiguration_) {
        Task<bool> check = checkForChanges();
        co_await std::move(check);
    }
    if (const bool cancelled = co_await isCancelled(); cancelled) co_return;
    // The next check is scheduled only after this one finishes, so checks never overlap.
    scheduleCheck();
}

Task<bool> TargetService::checkForChanges() {
    const auto url = backend_.endpoint(endpoints::TARGETING_APPS);
    if (!url) co_return false;
    try {
        // Sending version_ lets the backend answer with no body when the list is unchanged.
        Task<ConditionalAnswer> call = backend_.requestIfChanged(*url, version_);
        ConditionalAnswer answer = co_await std::move(call);
        if (const bool cancelled = co_await isCancelled(); cancelled) co_return false;
        if (!answer.body) co_return false;  // 304: the list in force is current
        if (appliedDigest_ && *appliedDigest_ == sha256Hex(*answer.body)) {
            // The same bytes under a version this run had not seen (a backend without tags, or
            // the first question after a start from the cache).
            version_ = std::move(answer.version);
            co_return false;
        }
        // A bad or empty list makes apply throw; the catch below turns that into false.
        Task<void> applying = apply(std::move(*answer.body), std::move(answer.version));
        co_await std::move(applying);
        co_return true;
    } catch (const CancelledError&) {
        throw;
    } catch (const std::exception&) {
        // The list in force stays; the hourly refresh reports a backend that keeps failing.
        co_return false;
    }
}

Task<void> TargetService::apply(std::string body, std::optional<std::string> version) {
    auto decoded = decodeTargets(body, console_);
    if (!decoded.ok()) throw std::runtime_error(*decoded.error);
    // An empty list is rejected, so it never replaces the list in force.
    if (decoded.apps.empty()) throw targetsError(204, "Received empty rule set from backend");
    const std::size_t count = decoded.apps.size();
    // The registry, digest and version change before the cache write is awaited.
    // hasActiveConfiguration_ is set only once saveCache returns.
    targets_.updateConfigs(std::move(decoded.apps));
    appliedDigest_ = sha256Hex(body);
    version_ = std::move(version);
    Task<void> caching = saveCache(std::move(body));
    co_await std::move(caching);
    hasActiveConfiguration_ = true;
    awaitingBackend_ = false;
    console_.print("✅ [TargetService]: Successfully updated rules for " + std::to_string(count) + " apps.");
}

void TargetService::scheduleNext(Duration delay) {
    // Cancels any pending refresh timer, keeping a single one.
    activity_.cancel();
    if (!schedulerValid_) return;
    std::weak_ptr<TargetService*> weak = self_;
    activity_ = main_.postAfter(delay, [weak] {
        auto self = weak.lock();
        if (!self || !(*self)->schedulerValid_) return;
        (*self)->running_ = spawn((*self)->main_, (*self)->scheduledRefresh());
    });
}

Task<void> TargetService::scheduledRefresh() {
    try {
        Task<void> pull = refresh();
        co_await std::move(pull);
    } catch (const CancelledError&) {
        throw;
    } catch (const std::exception&) {
        // Already printed; the next turn tries again.
    }
    if (const bool cancelled = co_await isCancelled(); cancelled) co_return;
    // The delay is chosen after the run, so a refresh that set awaitingBackend_ is retried in
    // RETRY_INTERVAL.
    scheduleNext(awaitingBackend_ ? RETRY_INTERVAL : REFRESH_INTERVAL);
}

Task<void> TargetService::refresh() {
    console_.print("[TargetService]: Fetching latest app configurations...");
    std::exception_ptr failure;
    // Set only when the request itself throws; a list that fails to decode leaves it false.
    bool backendUnreachable = false;
    try {
        const auto url = backend_.endpoint(endpoints::TARGETING_APPS);
        if (!url) throw std::invalid_argument("bad URL");
        ConditionalAnswer answer;
        try {
            // The hourly refresh downloads the list whatever version is in force.
            Task<ConditionalAnswer> call = backend_.requestIfChanged(*url, std::nullopt);
            answer = co_await std::move(call);
        } catch (const CancelledError&) {
            throw;
        } catch (...) {
            backendUnreachable = true;
            throw;
        }
        // An answer without a body is passed to apply as empty text.
        Task<void> applying = apply(std::move(answer.body).value_or(std::string()), std::move(answer.version));
        co_await std::move(applying);
        co_return;
    } catch (const CancelledError&) {
        throw;
    } catch (...) {
        // The exception is kept so it can be rethrown unchanged after the reporting below.
        failure = std::current_exception();
    }
    std::string description;
    try {
        // Rethrown locally only to read its message; a non-std exception reads "unknown error".
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        description = e.what();
    } catch (...) {
        description = "unknown error";
    }
    // With a list in force the failure is printed and reported, and the call returns normally.
    // scheduledRefresh then waits the full hour.
    if (hasActiveConfiguration_) {
        console_.print("⚠️ [TargetService] Refresh failed (" + description +
                       "); continuing with existing valid configuration.");
        telemetry_.report(description, std::string(FALLBACK_PHASE));
        co_return;
    }
    console_.print("❌ [TargetService]: Failed to fetch rules and no valid local cache exists: " + description);
    // Only an unreachable backend switches to fast retries. scheduleNext cancels any earlier
    // timer, so one retry stays pending.
    if (backendUnreachable) {
        // Nothing to fall back on: ask again soon rather than in an hour.
        awaitingBackend_ = true;
        if (schedulerValid_) scheduleNext(RETRY_INTERVAL);
    }
    std::rethrow_exception(failure);
}

Task<void> TargetService::saveCache(std::string bytes) {
    // The anchor is saved before the file is written. If the keychain throws, no file is written
    // and the error reaches the caller of apply.
    Task<void> anchoring = keychain_.saveHash(sha256Hex(bytes), std::string(INTEGRITY_KEY));
    co_await std::move(anchoring);
    try {
        writeAtomically(cacheFile_, bytes);
        // A write failure is printed and reported but not thrown, so the list applied in memory
        // stays in force.
        telemetry_.clearPhase(std::string(CACHE_WRITE_PHASE));
    } catch (const std::exception& e) {
        const std::string message =
            "Failed to save rules to disk at " + cacheFile_.filename().string() + ". Error: " + e.what();
        console_.print("❌ [TargetService] " + message);
        telemetry_.report(message, std::string(CACHE_WRITE_PHASE));
    }
}

Task<void> TargetService::loadFromCache() {
    std::exception_ptr failure;
    bool missingFile = false;
    try {
        std::string bytes;
        try {
            bytes = readWholeFile(cacheFile_);
        } catch (const NoCacheFile&) {
            // Only a missing file sets this; every other failure counts as a damaged cache.
            missingFile = true;
            throw;
        }
        Task<std::optional<std::string>> reading = keychain_.getHash(std::string(INTEGRITY_KEY));
        const std::optional<std::string> anchor = co_await std::move(reading);
        if (!anchor) throw targetsError(401, "Integrity hash missing");
        // A missing or different anchor is treated like corruption: the file is purged below.
        if (*anchor != sha256Hex(bytes)) throw targetsError(403, "TAMPERING DETECTED: Hash mismatch");
        auto decoded = decodeTargets(bytes, console_);
        if (!decoded.ok()) throw std::runtime_error(*decoded.error);
        if (decoded.apps.empty()) throw targetsError(204, "Cached rule set is empty");
        const std::size_t count = decoded.apps.size();
        targets_.updateConfigs(std::move(decoded.apps));
        appliedDigest_ = sha256Hex(bytes);
        // The cache carries no backend version, so the first check after a start names none. The
        // digest then spares a decode when the bytes match.
        version_.reset();
        hasActiveConfiguration_ = true;
        console_.print("✅ [TargetService] Verified and loaded " + std::to_string(count) + " apps from cache.");
        co_return;
    } catch (const CancelledError&) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    // Any failure leaves no configuration in force.
    hasActiveConfiguration_ = false;
    if (missingFile) {
        console_.print("ℹ️ [TargetService] No cache file found (first run). Will rely on network.");
        // A missing file has nothing to purge, so only the note is printed before rethrowing.
        std::rethrow_exception(failure);
    }
    std::string description;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        description = e.what();
    }
    console_.print("⚠️ [TargetService] Cache corrupted/tampered (" + description + "). Purging.");
    std::error_code ec;
    // Removed with an error code, so purging can never replace the original exception.
    std::filesystem::remove(cacheFile_, ec);
    // The original failure is rethrown, so the caller sees its cause.
    std::rethrow_exception(failure);
}

}  // namespace fl
