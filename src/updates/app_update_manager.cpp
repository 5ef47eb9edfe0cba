/*
 * Maps an updater's PortError to a reported abort reason, and decides whether automatic update
 * checks are on: first the user's setting, then the bundle's value, then on.
 */
#include "updates/app_update_manager.h"

namespace fl {

std::optional<std::string> AppUpdateManager::reasonFor(const PortError& error) const {
    const std::string code = std::to_string(error.code);
    // Errors from any other domain are reported by code alone, for example code 5 gives
    // "OS_LEVEL_ERROR_5".
    if (error.domain != updaterDomain_) return "OS_LEVEL_ERROR_" + code;
    switch (error.code) {
        case CANCELLED: return std::nullopt;
        case DOWNLOAD_FAILED: return "NET_DOWNLOAD_FAILED";
        case UNZIP_FAILED: return "UNZIP_FAILED";
        case SIGNING_FAILURE: return "SIGNING_FAILURE";
        default: return "LUMENFOLD_ERR_" + code;
    }
}

void AppUpdateManager::handleAbort(const PortError& error) {
    const auto reason = reasonFor(error);
    // A user cancellation has no reason, so nothing is printed or reported.
    if (!reason) return;
    console_.print("\u274C [Lumenfold] Update aborted: " + *reason);
    main_.post([this, message = *reason] { telemetry_.report(message, std::string(PHASE)); });
}

bool automaticChecksEnabled(Settings& settings, BundleInfo& bundle, const std::string& key) {
    // A stored setting wins even when boolValue gives nothing, which then counts as off.
    if (settings.hasValue(key)) return settings.boolValue(key).value_or(false);
    if (auto built = bundle.infoBool(key)) return *built;
    return true;
}

}  // namespace fl
