/*
 * Keeps an in-memory map of secret file paths to registration times and deletes the old ones. A
 * repeating timer on the main executor sweeps entries at least AGE_LIMIT_SECONDS old, and purgeAll
 * empties the map at once. adoptFolder secures the folder and sorts its leftovers into purged or
 * tracked. Under the shared mutex, sweeps only copy or swap the map, so filesystem work runs
 * outside the lock.
 */
#include "secure_share/secret_lifecycle_manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

namespace fl {

namespace {

// "2026-01-31 14:05:09 +0000"
std::string formatUtcWithOffset(WallTime t) {
    const std::time_t seconds = WallClock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[40];
    const auto n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S +0000", &utc);
    return std::string(text, n);
}

}  // namespace

std::filesystem::path secretFolderPath(const char* xdgRuntimeDir, const std::filesystem::path& temporaryDirectory) {
    // Only an absolute path is taken; a null, empty or relative value falls back to a per-uid
    // folder under the temporary directory.
    if (xdgRuntimeDir && *xdgRuntimeDir == '/') return std::filesystem::path(xdgRuntimeDir) / "ferrowline-secrets";
    return temporaryDirectory / ("ferrowline-secrets-" + std::to_string(::getuid()));
}

SecretLifecycleManager::SecretLifecycleManager(Executor& main, Console& console)
    : main_(main), console_(console), self_(std::make_shared<SecretLifecycleManager*>(this)) {
    startCleanupTimer();
}

SecretLifecycleManager::~SecretLifecycleManager() { cleanupTimer_.cancel(); }

void SecretLifecycleManager::trackSecretFile(const std::string& path) {
    const WallTime registered = main_.wallNow();
    std::unique_lock lock(mutex_);
    // try_emplace leaves an existing entry untouched, which is how a repeat registration keeps its
    // first time.
    trackedSecrets_.try_emplace(path, registered);
}

std::map<std::string, WallTime> SecretLifecycleManager::trackedSecrets() const {
    std::shared_lock lock(mutex_);
    return trackedSecrets_;
}

void SecretLifecycleManager::startCleanupTimer() {
    cleanupTimer_.cancel();
    nextSweep_ = main_.now() + SWEEP_INTERVAL;
    scheduleNextSweep();
}

// Fires on a fixed hourly grid from the start, like a repeating timer; turns missed while the
// executor was held up are skipped rather than run back to back.
void SecretLifecycleManager::scheduleNextSweep() {
    const TimePoint now = main_.now();
    while (nextSweep_ < now) nextSweep_ += SWEEP_INTERVAL;
    std::weak_ptr<SecretLifecycleManager*> weak = self_;
    cleanupTimer_ = main_.postAfter(nextSweep_ - now, [weak] {
        auto self = weak.lock();
        if (!self) return;
        SecretLifecycleManager& manager = **self;
        // Moves to the next slot and re-arms before sweeping, so the next turn is already
        // scheduled while the sweep runs.
        manager.nextSweep_ += SWEEP_INTERVAL;
        manager.scheduleNextSweep();
        manager.sweepExpiredSecrets();
    });
}

void SecretLifecycleManager::sweepExpiredSecrets() {
    const WallTime now = main_.wallNow();
    // Works on a copy, so deletion and printing happen without the lock; paths registered during
    // the sweep wait for a later one.
    const auto tracked = trackedSecrets();
    console_.print("⏰ Hourly batch sweeper woke up at " + formatUtcWithOffset(now) + ". Checking " +
                   std::to_string(tracked.size()) + " tracked files...");

    std::vector<std::string> forget;
    for (const auto& [path, registered] : tracked) {
        const double age = toSeconds(now - registered);
        if (age < AGE_LIMIT_SECONDS) continue;

        purge(path, age);
        forget.push_back(path);
    }

    if (forget.empty()) return;
    std::unique_lock lock(mutex_);
    for (const auto& path : forget) trackedSecrets_.erase(path);
}

void SecretLifecycleManager::purgeAll() {
    const WallTime now = main_.wallNow();
    std::map<std::string, WallTime> tracked;
    {
        std::unique_lock lock(mutex_);
        // The swap takes the whole map and leaves it empty in one locked step, so registrations
        // made afterwards start a fresh map.
        tracked.swap(trackedSecrets_);
    }
    for (const auto& [path, registered] : tracked) purge(path, toSeconds(now - registered));
}

void SecretLifecycleManager::purge(const std::string& path, double age) {
    std::error_code ec;
    // The entry itself, not what a link points at: a link is removed, never followed. A file
    // that is already gone is forgotten silently.
    if (std::filesystem::symlink_status(path, ec).type() == std::filesystem::file_type::not_found) return;
    // remove returns false with no error when nothing was there, and that case prints nothing.
    if (std::filesystem::remove(path, ec)) {
        console_.print("🗑️ Successfully purged abandoned secret: " + path + " (Age: " +
                       std::to_string(static_cast<long long>(std::trunc(age))) + "s)");
    } else if (ec) {
        console_.print("⚠️ Failed to delete file at " + path + ": " + ec.message());
    }
}

std::optional<std::filesystem::path> SecretLifecycleManager::adoptFolder(const std::filesystem::path& folder) {
    if (folder.empty()) return std::nullopt;
    // EEXIST is accepted because the folder may remain from an earlier run; the checks below
    // decide whether it can be used.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        console_.print("⚠️ Could not create the secret file folder " + folder.string());
        return std::nullopt;
    }
    // Someone else's folder, or a link to one, would let them read or swap our secret files.
    struct stat info {};
    // lstat does not follow links, so a symlink in the folder's place fails S_ISDIR. Group or
    // other bits on our own folder are cleared with chmod, and the folder is rejected only if that
    // chmod fails.
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid() ||
        ((info.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0)) {
        console_.print("⚠️ The secret file folder " + folder.string() + " is not private to this user; not used.");
        return std::nullopt;
    }

    const auto fileNow = std::filesystem::file_time_type::clock::now();
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        std::error_code entryError;
        const auto modified = std::filesystem::last_write_time(entry.path(), entryError);
        // A file whose time cannot be read counts as at the limit and is purged.
        const double age = entryError ? AGE_LIMIT_SECONDS
                                      : std::chrono::duration<double>(fileNow - modified).count();
        if (age >= AGE_LIMIT_SECONDS) {
            purge(entry.path().string(), age);
        } else {
            // Registered at the current time, so a file found 200 s old starts again from age
            // zero.
            trackSecretFile(entry.path().string());
        }
    }
    return folder;
}

}  // namespace fl
