#pragma once

#include "accessibility/target_manager.h"
#include "policy/configuration_backend.h"
#include "runtime/async.h"
#include "runtime/console.h"
#include "runtime/executor.h"
#include "runtime/task.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace fl {

class KeychainHelper;
class TelemetryReporter;

// The monitored applications: pulled from the backend's "targeting/apps", applied to the
// registry, and kept in "target_apps.json" whose SHA-256 is anchored in the keychain, so that a
// later start can trust the copy on disk. Main executor only.
class TargetService {
public:
    static constexpr std::string_view INTEGRITY_KEY = "com.mornvale.Ferrowline.targets_integrity";
    static constexpr std::string_view ACTIVITY_IDENTIFIER = "com.mornvale.Ferrowline.TS.refresh";
    static constexpr std::string_view CACHE_FILE_NAME = "target_apps.json";
    static constexpr std::string_view ERROR_DOMAIN = "Ferrowline.Targets";
    static constexpr std::string_view FALLBACK_PHASE = "Refresh_Failed_Fallback_To_Cache";
    static constexpr std::string_view CACHE_WRITE_PHASE = "Local_Cache_Write";
    static constexpr Duration REFRESH_INTERVAL = std::chrono::seconds(3600);
    // While no configuration is in force because the backend could not be reached, it is asked
    // again this often instead of hourly.
    static constexpr Duration RETRY_INTERVAL = std::chrono::seconds(30);

    TargetService(ConfigurationBackend& backend, KeychainHelper& keychain, TargetManager& targets,
                  std::filesystem::path dataDirectory, Executor& main, TelemetryReporter& telemetry, Console& console);
    ~TargetService();
    TargetService(const TargetService&) = delete;
    TargetService& operator=(const TargetService&) = delete;

    // Schedules the hourly refresh unless it is scheduled already.
    void startScheduler();
    // Cancels the hourly refresh and any pending retry.
    void invalidateScheduler();
    bool isSchedulerValid() const { return schedulerValid_; }

    // Fetches, applies and caches the configuration. A failure while a configuration is in force
    // is printed and reported, and the call succeeds; without one it throws.
    Task<void> refresh();
    // Verifies the cache against its keychain anchor and applies it; a file in doubt is purged.
    Task<void> loadFromCache();

    bool hasActiveConfiguration() const { return hasActiveConfiguration_; }
    // True while no configuration is in force because the backend did not answer: a retry is due
    // within RETRY_INTERVAL.
    bool isAwaitingBackend() const { return awaitingBackend_; }
    const std::filesystem::path& cacheFile() const { return cacheFile_; }

private:
    Task<void> saveCache(std::string bytes);
    Task<void> scheduledRefresh();
    void scheduleNext(Duration delay);

    ConfigurationBackend& backend_;
    KeychainHelper& keychain_;
    TargetManager& targets_;
    std::filesystem::path directory_;
    std::filesystem::path cacheFile_;
    Executor& main_;
    TelemetryReporter& telemetry_;
    Console& console_;
    bool hasActiveConfiguration_ = false;
    bool awaitingBackend_ = false;
    bool schedulerValid_ = false;
    Cancelable activity_;
    TaskHandle<void> running_;
    // Deferred work holds this weakly, so a released service is never reached by a late timer.
    std::shared_ptr<TargetService*> self_;
};

}  // namespace fl
