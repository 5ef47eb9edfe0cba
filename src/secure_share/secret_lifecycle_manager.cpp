#include "secure_share/secret_lifecycle_manager.h"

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

SecretLifecycleManager::SecretLifecycleManager(Executor& main, Console& console)
    : main_(main), console_(console), self_(std::make_shared<SecretLifecycleManager*>(this)) {
    startCleanupTimer();
}

SecretLifecycleManager::~SecretLifecycleManager() { cleanupTimer_.cancel(); }

void SecretLifecycleManager::trackSecretFile(const std::string& path) {
    const WallTime registered = main_.wallNow();
    std::unique_lock lock(mutex_);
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
        manager.nextSweep_ += SWEEP_INTERVAL;
        manager.scheduleNextSweep();
        manager.sweepExpiredSecrets();
    });
}

void SecretLifecycleManager::sweepExpiredSecrets() {
    const WallTime now = main_.wallNow();
    const auto tracked = trackedSecrets();
    console_.print("⏰ Hourly batch sweeper woke up at " + formatUtcWithOffset(now) + ". Checking " +
                   std::to_string(tracked.size()) + " tracked files...");

    std::vector<std::string> forget;
    for (const auto& [path, registered] : tracked) {
        const double age = toSeconds(now - registered);
        if (age < AGE_LIMIT_SECONDS) continue;

        std::error_code ec;
        // The entry itself, not what a link points at: a link is removed, never followed. A file
        // that is already gone is forgotten silently.
        if (std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found) {
            if (std::filesystem::remove(path, ec)) {
                console_.print("🗑️ Successfully purged abandoned secret: " + path + " (Age: " +
                               std::to_string(static_cast<long long>(std::trunc(age))) + "s)");
            } else if (ec) {
                console_.print("⚠️ Failed to delete file at " + path + ": " + ec.message());
            }
        }
        forget.push_back(path);
    }

    if (forget.empty()) return;
    std::unique_lock lock(mutex_);
    for (const auto& path : forget) trackedSecrets_.erase(path);
}

}  // namespace fl
