#pragma once

#include <string>
#include <string_view>

namespace fl {

class BundleInfo;

// The embedded default: the reference server that `make run` starts on this machine.
inline constexpr std::string_view DEFAULT_API_HOST = "http://127.0.0.1:8787";
inline constexpr std::string_view DEFAULT_DASHBOARD_HOST = "http://127.0.0.1:8787";

// The backend's two base addresses, resolved once from the bundle's information keys
// "ApiDomainUrl" and "DashboardUrl" (a missing or non-string value means the default).
struct ApiHosts {
    std::string apiHost{DEFAULT_API_HOST};
    std::string dashboardHost{DEFAULT_DASHBOARD_HOST};

    static ApiHosts fromBundle(BundleInfo& bundle);

    // API host + "/api/"; endpoint paths are appended to it directly.
    std::string apiBase() const;
    std::string endpoint(std::string_view path) const { return apiBase() + std::string(path); }
};

}  // namespace fl
