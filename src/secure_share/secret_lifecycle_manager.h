#pragma once

#include "runtime/clock.h"
#include "runtime/console.h"
#include "runtime/executor.h"

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

namespace fl {

// Where the terminal remedy registers each temporary secret file it creates.
class SecretFileTracking {
public:
    virtual ~SecretFileTracking() = default;
    // Callable from any thread; a path registered twice keeps its first registration time.
    virtual void trackSecretFile(const std::string& path) = 0;
};

// The agent's own folder for secret files: "$XDG_RUNTIME_DIR/ferrowline-secrets" when that
// variable holds an absolute path (a per-user tmpfs), else "ferrowline-secrets-<uid>" in
// `temporaryDirectory`. Only the path; `adoptFolder` creates it.
std::filesystem::path secretFolderPath(const char* xdgRuntimeDir, const std::filesystem::path& temporaryDirectory);

// The safety net for temporary secret files whose command was never run: once an hour, every
// registered file at least five minutes old is deleted and forgotten. Tracking is in memory, and
// files left by an earlier run are found again through the folder (`adoptFolder`).
// The timer and the sweep run on the main executor.
class SecretLifecycleManager : public SecretFileTracking {
public:
    static constexpr Duration SWEEP_INTERVAL = std::chrono::seconds(3600);
    static constexpr double AGE_LIMIT_SECONDS = 300.0;

    // Starts the hourly timer at once.
    SecretLifecycleManager(Executor& main, Console& console);
    ~SecretLifecycleManager() override;
    SecretLifecycleManager(const SecretLifecycleManager&) = delete;
    SecretLifecycleManager& operator=(const SecretLifecycleManager&) = delete;

    void trackSecretFile(const std::string& path) override;
    // (Re)schedules the repeating sweep, replacing an earlier timer.
    void startCleanupTimer();
    void sweepExpiredSecrets();
    // Deletes every tracked file now, whatever its age, and forgets it: for when nothing will
    // sweep them later (the program is ending) or the commands they were made for can no longer
    // run (the display, with the clipboard and the terminals on it, is gone).
    void purgeAll();
    // Makes `folder` ours and private (created 0700; an existing one must be a real folder of
    // this user, and is narrowed to 0700), then sweeps what an earlier run left in it: files
    // past the age limit (by their modification time) are deleted, younger ones are tracked from
    // now. The folder, or nothing when it cannot be made private (no file may be written there).
    std::optional<std::filesystem::path> adoptFolder(const std::filesystem::path& folder);

    // A copy of the tracked paths with their registration times.
    std::map<std::string, WallTime> trackedSecrets() const;

private:
    void scheduleNextSweep();
    void purge(const std::string& path, double age);

    Executor& main_;
    Console& console_;
    // Registrations take the lock exclusively, the sweep's copy shared: the same ordering as a
    // queue with barrier writes and synchronous reads, without a thread of its own.
    mutable std::shared_mutex mutex_;
    std::map<std::string, WallTime> trackedSecrets_;
    Cancelable cleanupTimer_;
    TimePoint nextSweep_{};
    // The timer holds this weakly, so a released manager is never reached by it.
    std::shared_ptr<SecretLifecycleManager*> self_;
};

}  // namespace fl
