#pragma once

#include "accessibility/target_managing.h"
#include "accessibility/target_model.h"
#include "runtime/console.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace fl {

// The registry of monitored applications and the one the user is working in. Read from the tap
// thread, the main thread and the sync code; a reader sees either the whole old or the whole new
// state. Writes take effect before they return.
class TargetManager : public TargetManaging {
public:
    explicit TargetManager(Console& console);

    // Replaces the registry. Records are keyed by their lower-cased process name; when two share
    // a key the later one is kept. The active application is re-resolved against the new list,
    // then the update listener is told, on the caller's thread.
    void updateConfigs(std::vector<MonitoredApp> apps);
    // One listener; a later call replaces it, an empty function removes it.
    void setUpdateListener(std::function<void()> listener);

    // The user activated the application `name` (process `pid`): it becomes the active
    // application when it is listed and enabled, otherwise there is no active application.
    void setActiveApp(std::string_view name, std::int32_t pid);

    // The active application's targets of `type`, in list order; empty without an active one.
    std::vector<UITarget> getTargets(TargetType type) const;
    // The targets of `type` of the listed, enabled application `appName` (lower-cased process
    // name), whether or not it is the active one: a click reaches an app before the desktop says
    // it was activated.
    std::vector<UITarget> getTargets(std::string_view appName, TargetType type) const;

    bool isMonitored(std::string_view appName) const override;
    // The group of the application `name` (any case): the one its configuration names, or else
    // what the name itself says (see applicationGroup).
    std::string applicationGroupOf(std::string_view name) const;

    std::optional<MonitoredApp> currentActiveApp() const;
    std::optional<std::int32_t> currentActivePid() const;

private:
    struct KeyHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept {
            return std::hash<std::string_view>{}(s);
        }
    };
    using AppMap = std::unordered_map<std::string, MonitoredApp, KeyHash, std::equal_to<>>;

    Console& console_;
    mutable std::shared_mutex mutex_;
    AppMap appConfigs_;
    std::optional<MonitoredApp> currentActiveApp_;
    std::optional<std::int32_t> currentActivePid_;
    std::mutex listenerMutex_;
    std::function<void()> updateListener_;
};

}  // namespace fl
