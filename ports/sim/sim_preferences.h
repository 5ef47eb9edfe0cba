#pragma once

#include "ports/bundle_info.h"
#include "ports/settings.h"

#include <filesystem>
#include <map>
#include <mutex>

namespace fl::sim {

class SimSettings : public Settings {
public:
    std::optional<SettingValue> value(const std::string& key) override;
    void setValue(const std::string& key, SettingValue value) override;
    void removeValue(const std::string& key) override;
    std::map<std::string, SettingValue> all() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, SettingValue> values_;
};

// Absent until the test makes it available (no administrator store, as on most machines).
class SimManagedSettings : public ManagedSettings {
public:
    bool isAvailable() override;
    std::optional<SettingValue> value(const std::string& key) override;
    void setAvailable(bool available);
    // Also makes the store available.
    void set(const std::string& key, SettingValue value);

private:
    std::mutex mutex_;
    bool available_ = false;
    std::map<std::string, SettingValue> values_;
};

// A bundle folder on disk (bin/, Resources/) inside the given root, with information keys kept
// in memory. The standard keys get plausible defaults; tests override or remove them.
class SimBundleInfo : public BundleInfo {
public:
    explicit SimBundleInfo(std::filesystem::path root);

    std::optional<SettingValue> infoValue(const std::string& key) override;
    std::filesystem::path bundlePath() override { return root_; }
    std::optional<std::filesystem::path> resourcesPath() override;
    std::filesystem::path executablePath() override { return root_ / "bin" / "ferrowline"; }
    std::optional<std::filesystem::path> resourcePath(const std::string& name, const std::string& subdirectory) override;

    void setInfo(const std::string& key, SettingValue value);
    void removeInfo(const std::string& key);
    void setHasResources(bool has);
    // Writes a resource file (creating folders) and returns its path.
    std::filesystem::path addResource(const std::string& name, const std::string& subdirectory,
                                      const std::string& contents = {});

private:
    std::mutex mutex_;
    std::filesystem::path root_;
    bool hasResources_ = true;
    std::map<std::string, SettingValue> info_;
};

}  // namespace fl::sim
