#pragma once

#include "ports/bundle_info.h"
#include "runtime/clock.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace fl {

// The bundle's information keys as the running program sees them, key by key: the
// administrator's valid value, else the server address given for this run ("ApiDomainUrl" and
// "DashboardUrl"), else the user's valid value, else the built Info.json.
//
// A value of the wrong kind (another type than the built value has, an address that is not an
// http(s) URL, a verification key that is not 32 bytes of Base64) is left out on its own and
// named in `problems`; the rest of its file still counts. A missing file is simply absent. A file
// that exists but cannot be read or is not a JSON object is named in `problems` too; when it is
// the administrator's, that is an error (`administratorFileUnusable`).
//
// The trust anchors (both server addresses and the model verification key) never come from the
// user or the command line when the administrator named them, even with a value that had to be
// left out, nor when the administrator's file could not be read: they are then the built ones.
// The files are read at construction and again whenever one of them changed (looked at no more
// than once per `recheckEvery`), so an edit counts without a restart; never more than
// MAX_FILE_BYTES of them.
class LayeredBundleInfo : public BundleInfo {
public:
    static constexpr std::uintmax_t MAX_FILE_BYTES = 1024 * 1024;

    LayeredBundleInfo(BundleInfo& built, std::optional<std::filesystem::path> userFile,
                      std::optional<std::filesystem::path> administratorFile, std::optional<std::string> server);

    // One line per problem: "<path>: <what>; ignored" (or why the file was not used).
    std::vector<std::string> problems() const;
    bool administratorFileUnusable() const;
    void setRecheckInterval(Duration every);

    std::optional<SettingValue> infoValue(const std::string& key) override;
    std::filesystem::path bundlePath() override { return built_.bundlePath(); }
    std::optional<std::filesystem::path> resourcesPath() override { return built_.resourcesPath(); }
    std::filesystem::path executablePath() override { return built_.executablePath(); }
    std::optional<std::filesystem::path> resourcePath(const std::string& name, const std::string& subdirectory) override {
        return built_.resourcePath(name, subdirectory);
    }

    static bool isTrustAnchor(const std::string& key);
    // Keys only the administrator's file may set (the pinned model version, which allows an older
    // model; the browser extension's identifier and install page): the user's value is left out
    // and named.
    static bool isAdministratorOnly(const std::string& key);

private:
    struct Layer {
        nlohmann::json values = nlohmann::json::object();
        // Every key the file named, including those left out.
        std::set<std::string> named;
    };
    // What identifies one state of a file: gone, or its size and modification time.
    struct Stamp {
        bool exists = false;
        std::uintmax_t size = 0;
        std::filesystem::file_time_type modified{};
        friend bool operator==(const Stamp&, const Stamp&) = default;
    };
    static Stamp stampOf(const std::optional<std::filesystem::path>& file);
    // Reads both files anew; called with the lock held.
    void loadAll();
    void reloadIfChanged();
    // False when the file exists but could not be used at all.
    bool load(const std::filesystem::path& file, Layer& into, bool administrator);
    std::optional<std::string> whyInvalid(const std::string& key, const nlohmann::json& value);

    BundleInfo& built_;
    const std::optional<std::filesystem::path> userFile_;
    const std::optional<std::filesystem::path> administratorFile_;
    mutable std::mutex mutex_;
    Duration recheckEvery_ = std::chrono::seconds(1);
    TimePoint checkedAt_{};
    Stamp userStamp_;
    Stamp administratorStamp_;
    Layer user_;
    Layer administrator_;
    bool administratorUnusable_ = false;
    std::optional<std::string> server_;
    std::vector<std::string> problems_;
};

}  // namespace fl
