#include "app/layered_bundle_info.h"

#include <fstream>
#include <sstream>

namespace fl {

namespace {

const char* kindOf(const nlohmann::json& v) {
    if (v.is_boolean()) return "a boolean";
    if (v.is_number()) return "a number";
    if (v.is_string()) return "a string";
    return "something else";
}

const char* kindOf(const SettingValue& v) {
    if (std::holds_alternative<bool>(v)) return "a boolean";
    if (std::holds_alternative<std::string>(v)) return "a string";
    if (std::holds_alternative<std::int64_t>(v) || std::holds_alternative<double>(v)) return "a number";
    return "something else";
}

std::optional<SettingValue> settingOf(const nlohmann::json& v) {
    if (v.is_boolean()) return SettingValue(v.get<bool>());
    if (v.is_number_integer()) return SettingValue(v.get<std::int64_t>());
    if (v.is_number()) return SettingValue(v.get<double>());
    if (v.is_string()) return SettingValue(v.get<std::string>());
    return std::nullopt;
}

}  // namespace

LayeredBundleInfo::LayeredBundleInfo(BundleInfo& built, const std::vector<std::filesystem::path>& files,
                                     std::optional<std::string> server)
    : built_(built), server_(std::move(server)) {
    for (const auto& file : files) {
        nlohmann::json layer;
        if (auto problem = load(file, layer)) {
            problems_.push_back(file.string() + ": " + *problem);
            continue;
        }
        if (!layer.is_null()) layers_.push_back(std::move(layer));
    }
}

std::optional<std::string> LayeredBundleInfo::load(const std::filesystem::path& file, nlohmann::json& into) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;  // no such file: nothing set there
    std::stringstream text;
    text << in.rdbuf();
    nlohmann::json parsed = nlohmann::json::parse(text.str(), nullptr, false);
    if (parsed.is_discarded()) return "not valid JSON; ignored";
    if (!parsed.is_object()) return "not a JSON object; ignored";
    for (const auto& [key, value] : parsed.items()) {
        if (!settingOf(value)) return "\"" + key + "\" is " + kindOf(value) + "; ignored";
        const auto builtValue = built_.infoValue(key);
        if (builtValue && std::string_view(kindOf(*builtValue)) != kindOf(value))
            return "\"" + key + "\" should be " + kindOf(*builtValue) + ", not " + kindOf(value) + "; ignored";
    }
    into = std::move(parsed);
    return std::nullopt;
}

std::optional<SettingValue> LayeredBundleInfo::infoValue(const std::string& key) {
    if (server_ && (key == "ApiDomainUrl" || key == "DashboardUrl")) return SettingValue(*server_);
    for (auto it = layers_.rbegin(); it != layers_.rend(); ++it) {
        if (auto found = it->find(key); found != it->end()) return settingOf(*found);
    }
    return built_.infoValue(key);
}

}  // namespace fl
