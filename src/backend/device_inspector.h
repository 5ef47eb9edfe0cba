#pragma once

#include "diagnostics/telemetry_throttler.h"
#include "runtime/clock.h"

#include <string>

namespace fl {

class BundleInfo;
class NetworkInfo;
class ProcessInfo;
struct NetworkPath;

// Device facts for heartbeats and telemetry. Cheap to construct; the versions are read once.
class DeviceInspector : public TelemetryDeviceFacts {
public:
    static constexpr Duration NETWORK_TYPE_WAIT = std::chrono::milliseconds(500);

    DeviceInspector(ProcessInfo& process, BundleInfo& bundle, NetworkInfo& network);

    // The operating system's own human-readable version.
    std::string osVersion() override { return osVersion_; }
    // "CFBundleShortVersionString", or "Unknown".
    const std::string& appVersion() const { return appVersion_; }
    std::string networkType() override { return networkType(network_); }

    // The first path the monitor reports, named; "Unknown" when none comes within `wait`.
    // Blocks the calling thread for at most `wait`: keep it off the main thread.
    static std::string networkType(NetworkInfo& network, Duration wait = NETWORK_TYPE_WAIT);
    // "No Connection", the Wi-Fi network's name (or "Wi-Fi"), "Ethernet", "Cellular" or "Wired/Other".
    static std::string describePath(const NetworkPath& path, NetworkInfo& network);
    // This process's load in percent of one core, within [0, 100]; 0 when unknown.
    static double cpuUsage(ProcessInfo& process);

private:
    NetworkInfo& network_;
    std::string osVersion_;
    std::string appVersion_;
};

}  // namespace fl
