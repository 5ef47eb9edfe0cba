#pragma once

#include "ports/bundle_info.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace fl {

// The bundle's information keys as the running program sees them: the built Info.json, then each
// configuration file in turn (a later file wins), then the server address given for this run
// (both "ApiDomainUrl" and "DashboardUrl"). A file that is not a JSON object, or that gives a key a
// different type than the built value has, is left out as a whole and named in `problems`; a
// missing file is simply absent. The files are read once, at construction.
class LayeredBundleInfo : public BundleInfo {
public:
    LayeredBundleInfo(BundleInfo& built, const std::vector<std::filesystem::path>& files,
                      std::optional<std::string> server);

    // One line per file left out: "<path>: <why>".
    const std::vector<std::string>& problems() const { return problems_; }

    std::optional<SettingValue> infoValue(const std::string& key) override;
    std::filesystem::path bundlePath() override { return built_.bundlePath(); }
    std::optional<std::filesystem::path> resourcesPath() override { return built_.resourcesPath(); }
    std::filesystem::path executablePath() override { return built_.executablePath(); }
    std::optional<std::filesystem::path> resourcePath(const std::string& name, const std::string& subdirectory) override {
        return built_.resourcePath(name, subdirectory);
    }

private:
    std::optional<std::string> load(const std::filesystem::path& file, nlohmann::json& into);

    BundleInfo& built_;
    std::vector<nlohmann::json> layers_;  // lowest first
    std::optional<std::string> server_;
    std::vector<std::string> problems_;
};

}  // namespace fl
