#pragma once

#include "ports/keychain_store.h"
#include "runtime/console.h"
#include "runtime/executor.h"
#include "runtime/task.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace fl {

class BundleInfo;
class LocalLogger;
class ProcessInfo;
class TelemetryReporter;

// Asks the application to relaunch itself (the keychain lost its authorisation).
class RelaunchRequester {
public:
    virtual ~RelaunchRequester() = default;
    virtual void requestRelaunch(std::string reason) = 0;
};

// The agent's small secrets and integrity anchors in the platform's secret store. Two item
// families share the key space without meeting: value items (read/save/deleteItem) carry the
// service attribute, hash items (getHash/saveHash) carry none. Every failed store call leaves a
// "Keychain" line in the local log with the launch context; the telemetry follow-ups run later on
// the main executor. Values are never logged.
class KeychainHelper {
public:
    static constexpr std::string_view SERVICE = "com.mornvale.Ferrowline";
    static constexpr std::string_view DEFAULT_ACCESS_GROUP = "QK4TRWN8PZ.com.mornvale.Ferrowline";
    static constexpr std::string_view ACCESS_TOKEN_KEY = "FerrowToken";
    static constexpr std::string_view REFRESH_TOKEN_KEY = "FerrowRefreshToken";

    // `relaunch` may be null until the update controller exists.
    KeychainHelper(KeychainStore& store, BundleInfo& bundle, ProcessInfo& process, LocalLogger& localLog,
                   TelemetryReporter& telemetry, Console& console, Executor& main, RelaunchRequester* relaunch);

    Task<std::optional<std::string>> read(std::string key);
    // 0 on success, else the store's status (-50 for a value that is not UTF-8).
    Task<KeychainStatus> save(std::string key, std::string value);
    Task<void> deleteItem(std::string key);
    Task<std::optional<std::string>> getHash(std::string key);
    Task<void> saveHash(std::string hash, std::string key);

    const std::string& accessGroup() const { return accessGroup_; }
    const std::string& launchContext() const { return launchContext_; }
    void setRelaunchRequester(RelaunchRequester* relaunch) { relaunch_ = relaunch; }

    // "uid:<uid> sessionEnvHint:<XPC_SERVICE_NAME or unknown> args:<first argument or ?>"
    static std::string describeLaunchContext(ProcessInfo& process);
    // AppIdentifierPrefix (with its own trailing dot) + service, or the built-in group.
    static std::string resolveAccessGroup(BundleInfo& bundle);

private:
    KeychainQuery valueQuery(const std::string& key) const;
    KeychainQuery hashQuery(const std::string& key) const;
    void logFailure(std::string_view operation, const std::string& key, KeychainStatus status);
    void logError(const std::string& message);
    // Runs on the main executor after the calling operation has returned.
    void followUp(std::function<void()> fn);

    KeychainStore& store_;
    LocalLogger& localLog_;
    TelemetryReporter& telemetry_;
    Console& console_;
    Executor& main_;
    RelaunchRequester* relaunch_;
    std::string accessGroup_;
    std::string launchContext_;
};

}  // namespace fl
