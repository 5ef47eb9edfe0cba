#pragma once

#include "diagnostics/telemetry_reporter.h"
#include "ports/bundle_info.h"
#include "ports/port_error.h"
#include "ports/settings.h"
#include "runtime/console.h"
#include "runtime/executor.h"

#include <string>

namespace fl {

// What an abandoned update reports, by the updater's error.
class AppUpdateManager {
public:
    static constexpr std::string_view PHASE = "Lumenfold_Update_Process";
    static constexpr long long CANCELLED = 1001;
    static constexpr long long DOWNLOAD_FAILED = 2001;
    static constexpr long long UNZIP_FAILED = 3000;
    static constexpr long long SIGNING_FAILURE = 3001;

    AppUpdateManager(Executor& main, Console& console, TelemetryReporter& telemetry, std::string updaterDomain)
        : main_(main), console_(console), telemetry_(telemetry), updaterDomain_(std::move(updaterDomain)) {}

    // The reason reported for `error`; nothing for a cancellation by the user.
    std::optional<std::string> reasonFor(const PortError& error) const;
    void handleAbort(const PortError& error);

private:
    Executor& main_;
    Console& console_;
    TelemetryReporter& telemetry_;
    std::string updaterDomain_;
};

// The user's setting for `key`, else the bundle's boolean, else on.
bool automaticChecksEnabled(Settings& settings, BundleInfo& bundle, const std::string& key);

}  // namespace fl
