#include "accessibility/target_manager.h"

#include "accessibility/application_group.h"
#include "accessibility/unicode_text.h"

#include <mutex>

namespace fl {

TargetManager::TargetManager(Console& console) : console_(console) {}

void TargetManager::updateConfigs(std::vector<MonitoredApp> apps) {
    // Build outside the lock so readers wait for no more than the swap.
    AppMap next;
    std::vector<std::string> duplicates;
    for (auto& app : apps) {
        std::string key = unicodeLowercased(app.processName);
        auto [it, inserted] = next.try_emplace(key, std::move(app));
        if (!inserted) {
            it->second = std::move(app);
            duplicates.push_back(std::move(key));
        }
    }
    {
        std::unique_lock lock(mutex_);
        appConfigs_.swap(next);
        if (currentActiveApp_) {
            auto it = appConfigs_.find(unicodeLowercased(currentActiveApp_->processName));
            if (it != appConfigs_.end()) {
                currentActiveApp_ = it->second;
            } else {
                currentActiveApp_.reset();
            }
        }
    }
    for (const auto& key : duplicates) {
        console_.print("⚠️ [TargetManager] Duplicate monitored app '" + key +
                       "' in target list; keeping the later entry.");
    }
    std::function<void()> listener;
    {
        std::lock_guard lock(listenerMutex_);
        listener = updateListener_;
    }
    if (listener) listener();
}

void TargetManager::setUpdateListener(std::function<void()> listener) {
    std::lock_guard lock(listenerMutex_);
    updateListener_ = std::move(listener);
}

void TargetManager::setActiveApp(std::string_view name, std::int32_t pid) {
    const std::string key = unicodeLowercased(name);
    bool activated = false;
    {
        std::unique_lock lock(mutex_);
        auto it = appConfigs_.find(key);
        if (it != appConfigs_.end() && it->second.isEnabled) {
            currentActiveApp_ = it->second;
            currentActivePid_ = pid;
            activated = true;
        } else {
            currentActiveApp_.reset();
        }
    }
    if (activated) console_.print("🎯 [TargetManager]: Active app set to " + key);
}

std::vector<UITarget> TargetManager::getTargets(TargetType type) const {
    std::vector<UITarget> out;
    std::shared_lock lock(mutex_);
    if (!currentActiveApp_) return out;
    for (const auto& target : currentActiveApp_->targets) {
        if (target.targetType == type) out.push_back(target);
    }
    return out;
}

std::vector<UITarget> TargetManager::getTargets(std::string_view appName, TargetType type) const {
    std::vector<UITarget> out;
    std::shared_lock lock(mutex_);
    const auto it = appConfigs_.find(appName);
    if (it == appConfigs_.end() || !it->second.isEnabled) return out;
    for (const auto& target : it->second.targets) {
        if (target.targetType == type) out.push_back(target);
    }
    return out;
}

bool TargetManager::isMonitored(std::string_view appName) const {
    std::shared_lock lock(mutex_);
    auto it = appConfigs_.find(appName);
    return it != appConfigs_.end() && it->second.isEnabled;
}

std::string TargetManager::applicationGroupOf(std::string_view name) const {
    {
        std::shared_lock lock(mutex_);
        const auto it = appConfigs_.find(unicodeLowercased(name));
        if (it != appConfigs_.end() && it->second.group) return *it->second.group;
    }
    return applicationGroup(name);
}

std::optional<MonitoredApp> TargetManager::currentActiveApp() const {
    std::shared_lock lock(mutex_);
    return currentActiveApp_;
}

std::optional<std::int32_t> TargetManager::currentActivePid() const {
    std::shared_lock lock(mutex_);
    return currentActivePid_;
}

}  // namespace fl
