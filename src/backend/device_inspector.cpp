/*
 * Gathers device facts. The versions are read once in the constructor. The network type comes from
 * waiting briefly for the first path a monitor reports, and CPU usage is clamped into [0, 100].
 * networkType shares its first-path state with the monitor callback through a shared_ptr, waits on
 * a condition variable, then drops the subscription and names the path with describePath.
 */
#include "backend/device_inspector.h"

#include "ports/bundle_info.h"
#include "ports/network_info.h"
#include "ports/process_info.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

namespace fl {

DeviceInspector::DeviceInspector(ProcessInfo& process, BundleInfo& bundle, NetworkInfo& network)
    : network_(network),
      osVersion_(process.operatingSystemVersion()),
      appVersion_(bundle.infoString("CFBundleShortVersionString").value_or("Unknown")) {}

std::string DeviceInspector::describePath(const NetworkPath& path, NetworkInfo& network) {
    if (!path.satisfied) return "No Connection";
    if (path.usesWifi) {
        auto name = network.currentWifiName();
        // An empty or missing Wi-Fi name falls back to "Wi-Fi".
        return name && !name->empty() ? *name : "Wi-Fi";
    }
    if (path.usesWiredEthernet) return "Ethernet";
    if (path.usesCellular) return "Cellular";
    return "Wired/Other";
}

std::string DeviceInspector::networkType(NetworkInfo& network, Duration wait) {
    struct FirstPath {
        std::mutex mutex;
        std::condition_variable arrived;
        std::optional<NetworkPath> path;
    };
    // Shared, since the monitor may still call back from its own thread after we stopped waiting.
    auto first = std::make_shared<FirstPath>();
    Subscription monitor = network.monitorPath([first](const NetworkPath& path) {
        std::lock_guard lock(first->mutex);
        // Only the first path is kept; later callbacks change nothing and notify no one.
        if (!first->path) {
            first->path = path;
            first->arrived.notify_all();
        }
    });
    std::optional<NetworkPath> path;
    {
        std::unique_lock lock(first->mutex);
        // The predicate covers spurious wakeups and a path that arrived before the wait began.
        // Otherwise the wait ends after `wait` has elapsed, with path still empty.
        first->arrived.wait_for(lock, wait, [&] { return first->path.has_value(); });
        path = first->path;
    }
    monitor.reset();
    return path ? describePath(*path, network) : "Unknown";
}

double DeviceInspector::cpuUsage(ProcessInfo& process) {
    const auto usage = process.cpuUsagePercent();
    // For example, -5 or NaN gives 0, and 250 gives 100.
    if (!usage || !(*usage >= 0)) return 0;  // also refuses NaN
    return std::min(*usage, 100.0);
}

}  // namespace fl
