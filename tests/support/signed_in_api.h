#pragma once

#include "backend/api_client.h"
#include "backend/keychain_helper.h"
#include "diagnostics/local_logger.h"
#include "fake_http_client.h"
#include "recording_telemetry_reporter.h"
#include "runtime/console.h"
#include "runtime/virtual_executor.h"
#include "sim/sim_platform.h"

#include <cstdlib>
#include <filesystem>
#include <string>

namespace fl {

// A signed-in API client over a scripted HTTP client, in virtual time, with a temporary folder of
// its own for the local log and whatever the test keeps there (removed at the end).
struct SignedInApi {
    explicit SignedInApi(const std::string& folderPrefix) : folder(makeFolder(folderPrefix)) {
        platform.keychain.putItem({"FerrowToken", "com.mornvale.Ferrowline", keychain.accessGroup(), false}, "tok");
    }
    ~SignedInApi() { std::filesystem::remove_all(folder); }
    SignedInApi(const SignedInApi&) = delete;
    SignedInApi& operator=(const SignedInApi&) = delete;

    static std::filesystem::path makeFolder(const std::string& prefix) {
        std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
        return mkdtemp(pattern.data());
    }

    std::filesystem::path folder;
    VirtualExecutor main;
    sim::SimPlatform platform{main};
    LocalLogger localLog{LocalLogger::directoryIn(folder)};
    RecordingTelemetryReporter telemetry;
    CapturingConsole console;
    KeychainHelper keychain{platform.keychain, platform.bundle, platform.processInfo, localLog, telemetry, console, main,
                            nullptr};
    FakeHttpClient http;
    ApiClient api{http, keychain, telemetry, console, main, ApiHosts{"https://api.test", "https://dash.test"}};
};

}  // namespace fl
