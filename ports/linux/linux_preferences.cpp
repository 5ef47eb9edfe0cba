/*
 * Stores settings, reads administrator values and bundle metadata, and resolves user folders, all
 * from JSON files and environment variables. settingToJson and settingFromJson are the one
 * conversion shared by LinuxSettings, LinuxManagedSettings and LinuxBundleInfo::infoValue, so all
 * three read values the same way. LinuxSettings loads its file once in the constructor, then keeps
 * the map in memory and rewrites the whole file on every change. The managed and bundle readers
 * parse their file again on each call. Environment lookups treat an empty variable like an unset
 * one.
 */
#include "linux_preferences.h"

#include "runtime/bytes.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace fl::linux_port {

namespace fs = std::filesystem;

nlohmann::json settingToJson(const SettingValue& value) {
    return std::visit(
        [](const auto& v) -> nlohmann::json {
            using T = std::decay_t<decltype(v)>;
            // Bytes become a one-member object so they cannot be mistaken for a string on the way
            // back; example: bytes {0x01, 0x02} are stored as {"$data": "AQI="}.
            if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) return {{"$data", base64Encode(v)}};
            else return v;
        },
        value);
}

// Checks run from the narrowest JSON kind, so 3 gives an int64 and 3.0 a double. An object is
// accepted only when $data is its single member and is a string; bad base64, arrays, null and
// other objects give nullopt, and callers drop the entry.
std::optional<SettingValue> settingFromJson(const nlohmann::json& v) {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_float()) return v.get<double>();
    if (v.is_string()) return v.get<std::string>();
    if (v.is_object() && v.size() == 1 && v.contains("$data") && v["$data"].is_string()) {
        if (auto bytes = base64Decode(v["$data"].get<std::string>())) return *bytes;
    }
    return std::nullopt;
}

namespace {

std::optional<nlohmann::json> readJsonObject(const fs::path& file) {
    std::ifstream in(file);
    if (!in) return std::nullopt;
    // Exceptions are off, so malformed input gives a discarded value instead of throwing; comments
    // in the file are ignored, and a top level that is not an object counts as absent.
    auto j = nlohmann::json::parse(in, nullptr, false, true);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    return j;
}

// An empty variable falls back just like an unset one.
fs::path envPath(const char* name, const fs::path& fallback) {
    const char* v = std::getenv(name);
    return v && *v ? fs::path(v) : fallback;
}

fs::path home() { return envPath("HOME", "/"); }

}  // namespace

// A missing or unparseable file leaves the store empty; members with no setting form are dropped
// here, so the next save leaves them out of the file.
LinuxSettings::LinuxSettings(fs::path file) : file_(std::move(file)) {
    if (auto j = readJsonObject(file_))
        for (auto& [k, v] : j->items())
            if (auto s = settingFromJson(v)) values_.emplace(k, *s);
}

fs::path LinuxSettings::defaultFile() {
    return envPath("XDG_CONFIG_HOME", home() / ".config") / "Ferrowline" / "defaults.json";
}

std::optional<SettingValue> LinuxSettings::value(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

// The save runs under the same lock, so concurrent writers produce whole files in the order they
// took the lock.
void LinuxSettings::setValue(const std::string& key, SettingValue value) {
    std::lock_guard lock(mutex_);
    values_[key] = std::move(value);
    save();
}

void LinuxSettings::removeValue(const std::string& key) {
    std::lock_guard lock(mutex_);
    // Saves only when the key was actually present.
    if (values_.erase(key)) save();
}

// The content goes to file.tmp first and is then renamed over the target, so a reader sees either
// the old or the new content, never a partial file. If the temp file cannot be opened, the old
// file is left untouched; errors from create_directories and rename land in ec and are not passed
// back to the caller.
void LinuxSettings::save() {
    nlohmann::json j = nlohmann::json::object();
    for (auto& [k, v] : values_) j[k] = settingToJson(v);
    std::error_code ec;
    fs::create_directories(file_.parent_path(), ec);
    ::chmod(file_.parent_path().c_str(), 0700);
    fs::path tmp = file_;
    tmp += ".tmp";
    {
        std::ofstream out(tmp, std::ios::trunc);
        if (!out) return;
        out << j.dump(2) << "\n";
    }
    ::chmod(tmp.c_str(), 0600);
    fs::rename(tmp, file_, ec);
}

LinuxManagedSettings::LinuxManagedSettings(fs::path file) : file_(std::move(file)) {}

bool LinuxManagedSettings::isAvailable() { return readJsonObject(file_).has_value(); }

// Reads the file anew on each call with no caching, so an edited file takes effect at the next
// lookup.
std::optional<SettingValue> LinuxManagedSettings::value(const std::string& key) {
    auto j = readJsonObject(file_);
    if (!j || !j->contains(key)) return std::nullopt;
    return settingFromJson((*j)[key]);
}

LinuxBundleInfo::LinuxBundleInfo(fs::path bundlePath, fs::path executablePath)
    : bundle_(std::move(bundlePath)), executable_(std::move(executablePath)) {}

// Example: /opt/app/bin/tool gives bundle /opt/app. If the link cannot be read, both paths are
// empty.
LinuxBundleInfo LinuxBundleInfo::forRunningExecutable() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return LinuxBundleInfo(exe.parent_path().parent_path(), exe);
}

std::optional<SettingValue> LinuxBundleInfo::infoValue(const std::string& key) {
    auto res = resourcesPath();
    if (!res) return std::nullopt;
    auto j = readJsonObject(*res / "Info.json");
    if (!j || !j->contains(key)) return std::nullopt;
    return settingFromJson((*j)[key]);
}

std::optional<fs::path> LinuxBundleInfo::resourcesPath() {
    std::error_code ec;
    fs::path p = bundle_ / "Resources";
    if (!fs::is_directory(p, ec)) return std::nullopt;
    return p;
}

// Any name or subdirectory with a .. component or an absolute form is rejected, because appending
// an absolute path with / would replace the resources folder. Example: ("a.png", "icons") gives
// Resources/icons/a.png if it exists; ("x", "../etc") gives nullopt.
std::optional<fs::path> LinuxBundleInfo::resourcePath(const std::string& name, const std::string& subdirectory) {
    auto res = resourcesPath();
    if (!res) return std::nullopt;
    // Names and folders stay inside the resources.
    for (const auto& part : {fs::path(name), fs::path(subdirectory)})
        for (const auto& c : part)
            if (c == ".." || part.is_absolute()) return std::nullopt;
    fs::path p = subdirectory.empty() ? *res / name : *res / subdirectory / name;
    std::error_code ec;
    if (!fs::exists(p, ec)) return std::nullopt;
    return p;
}

// Each call reads the environment afresh.
fs::path LinuxPaths::homeDirectory() { return home(); }
fs::path LinuxPaths::applicationSupportDirectory() { return envPath("XDG_DATA_HOME", home() / ".local/share"); }
fs::path LinuxPaths::temporaryDirectory() { return envPath("TMPDIR", "/tmp"); }

}  // namespace fl::linux_port
