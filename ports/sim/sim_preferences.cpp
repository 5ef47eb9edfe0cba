/*
 * Keeps simulated user settings, administrator-managed settings and bundle information in
 * mutex-guarded maps, and backs the bundle with real folders on disk. Lookups return nullopt for
 * missing keys, and managed settings also return nullopt while the store is unavailable. Resource
 * lookups combine the in-memory hasResources flag with a real file check, and addResource writes
 * files that resourcePath then finds.
 */
#include "sim/sim_preferences.h"

#include <fstream>

namespace fl::sim {

std::optional<SettingValue> SimSettings::value(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

void SimSettings::setValue(const std::string& key, SettingValue value) {
    std::lock_guard lock(mutex_);
    values_[key] = std::move(value);
}

void SimSettings::removeValue(const std::string& key) {
    std::lock_guard lock(mutex_);
    // Erasing a missing key does nothing.
    values_.erase(key);
}

std::map<std::string, SettingValue> SimSettings::all() const {
    std::lock_guard lock(mutex_);
    // Returns a copy taken under the lock, so callers iterate without holding it.
    return values_;
}

bool SimManagedSettings::isAvailable() {
    std::lock_guard lock(mutex_);
    return available_;
}

std::optional<SettingValue> SimManagedSettings::value(const std::string& key) {
    std::lock_guard lock(mutex_);
    // Stored values are hidden, not erased, while unavailable; making the store available again
    // exposes them.
    if (!available_) return std::nullopt;
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

void SimManagedSettings::setAvailable(bool available) {
    std::lock_guard lock(mutex_);
    available_ = available;
}

void SimManagedSettings::set(const std::string& key, SettingValue value) {
    std::lock_guard lock(mutex_);
    available_ = true;
    values_[key] = std::move(value);
}

// Creates bin/ and Resources/ at construction, so both folders exist before any resource is added.
SimBundleInfo::SimBundleInfo(std::filesystem::path root) : root_(std::move(root)) {
    std::filesystem::create_directories(root_ / "bin");
    std::filesystem::create_directories(root_ / "Resources");
    info_["CFBundleIdentifier"] = std::string("com.mornvale.Ferrowline");
    info_["CFBundleShortVersionString"] = std::string("1.0.0");
    info_["CFBundleVersion"] = std::string("1");
    info_["ApiDomainUrl"] = std::string("http://127.0.0.1:8080");
}

std::optional<SettingValue> SimBundleInfo::infoValue(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto it = info_.find(key);
    if (it == info_.end()) return std::nullopt;
    return it->second;
}

std::optional<std::filesystem::path> SimBundleInfo::resourcesPath() {
    std::lock_guard lock(mutex_);
    if (!hasResources_) return std::nullopt;
    return root_ / "Resources";
}

std::optional<std::filesystem::path> SimBundleInfo::resourcePath(const std::string& name, const std::string& subdirectory) {
    // Goes through resourcesPath, so setHasResources(false) hides every resource even when its
    // file exists.
    auto resources = resourcesPath();
    if (!resources) return std::nullopt;
    // Example: name "a.png" with subdirectory "img" gives Resources/img/a.png; an empty
    // subdirectory gives Resources/a.png.
    auto p = subdirectory.empty() ? *resources / name : *resources / subdirectory / name;
    std::error_code ec;
    // The error_code overload turns filesystem errors into a plain miss instead of an exception;
    // directories also miss.
    if (!std::filesystem::is_regular_file(p, ec)) return std::nullopt;
    return p;
}

void SimBundleInfo::setInfo(const std::string& key, SettingValue value) {
    std::lock_guard lock(mutex_);
    info_[key] = std::move(value);
}

void SimBundleInfo::removeInfo(const std::string& key) {
    std::lock_guard lock(mutex_);
    info_.erase(key);
}

void SimBundleInfo::setHasResources(bool has) {
    std::lock_guard lock(mutex_);
    hasResources_ = has;
}

std::filesystem::path SimBundleInfo::addResource(const std::string& name, const std::string& subdirectory,
                                                 const std::string& contents) {
    // Writes under Resources whatever hasResources_ says, so a hidden resource can be staged and
    // revealed later.
    auto dir = root_ / "Resources";
    if (!subdirectory.empty()) dir /= subdirectory;
    std::filesystem::create_directories(dir);
    auto p = dir / name;
    // The temporary stream closes at the end of this statement, so the bytes are on disk before
    // the path is returned.
    std::ofstream(p, std::ios::binary) << contents;
    return p;
}

}  // namespace fl::sim
