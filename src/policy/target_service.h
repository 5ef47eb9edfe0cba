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
    // While a configuration is in force the backend is asked this often whether the list
    // changed, naming the version in force: an administrator's edit reaches the desktop within
    // one period, and an unchanged list costs a 304 and no parse.
    static constexpr Duration CHECK_INTERVAL = std::chrono::seconds(30);

    TargetService(ConfigurationBackend& backend, KeychainHelper& keychain, TargetManager& targets,
                  std::filesystem::path dataDirectory, Executor& main, TelemetryReporter& telemetry, Console& console);
    ~TargetService();
    TargetService(const TargetService&) = delete;
    TargetService& operator=(const TargetService&) = delete;

    // Schedules the hourly refresh and the change check unless they are scheduled already.
    void startScheduler();
    // Cancels the hourly refresh, the change check and any pending retry.
    void invalidateScheduler();
    bool isSchedulerValid() const { return schedulerValid_; }

    // Fetches, applies and caches the configuration. A failure while a configuration is in force
    // is printed and reported, and the call succeeds; without one it throws.
    Task<void> refresh();
    // Verifies the cache against its keychain anchor and applies it; a file in doubt is purged.
    Task<void> loadFromCache();
    // Asks whether the list changed since the one in force and applies a changed one. Quiet when
    // nothing changed or the question failed (the hourly refresh reports failures). True when a
    // new list was applied.
    Task<bool> checkForChanges();

    bool hasActiveConfiguration() const { return hasActiveConfiguration_; }
    // True while no configuration is in force because the backend did not answer: a retry is due
    // within RETRY_INTERVAL.
    bool isAwaitingBackend() const { return awaitingBackend_; }
    const std::filesystem::path& cacheFile() const { return cacheFile_; }

private:
    Task<void> saveCache(std::string bytes);
    // Decodes, applies and caches a downloaded list; throws what refresh reports.
    Task<void> apply(std::string body, std::optional<std::string> version);
    Task<void> scheduledRefresh();
    Task<void> scheduledCheck();
    void scheduleNext(Duration delay);
    void scheduleCheck();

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
    Cancelable checkActivity_;
    TaskHandle<void> checking_;
    // The backend's version (ETag) of the list in force, when it gave one, and the SHA-256 of
    // that list's bytes: an answer with the same bytes is not decoded again.
    std::optional<std::string> version_;
    std::optional<std::string> appliedDigest_;
    // Deferred work holds this weakly, so a released service is never reached by a late timer.
    std::shared_ptr<TargetService*> self_;
};

}  // namespace fl
