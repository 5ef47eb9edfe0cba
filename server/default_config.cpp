#include "server/default_config.h"

#include <stdexcept>

namespace fl::server {

nlohmann::json defaultMonitoredApps() {
    // Parsed once; the file is part of the build and its tests, so a fault here is a broken build.
    static const nlohmann::json apps = [] {
        const auto document = nlohmann::json::parse(defaultConfigText());
        const auto& list = document.at("monitoredApps");
        if (!list.is_array()) throw std::logic_error("default_config.json: \"monitoredApps\" is not an array");
        return list;
    }();
    return apps;
}

nlohmann::json defaultGroupPolicies() {
    static const nlohmann::json lines = [] {
        const auto document = nlohmann::json::parse(defaultConfigText());
        const auto& list = document.at("policies");
        if (!list.is_array()) throw std::logic_error("default_config.json: \"policies\" is not an array");
        return list;
    }();
    return lines;
}

}  // namespace fl::server
