/*
 * Checks DeviceInspector against a simulated platform: how network paths are named for telemetry,
 * the "Unknown" result when no path arrives in time, app and OS versions taken from the bundle and
 * process info, and clamping of CPU usage. Static helpers are called with simulated services
 * directly, and instances are built from the platform's parts.
 */
#include "backend/device_inspector.h"
#include "runtime/virtual_executor.h"
#include "sim/sim_platform.h"

#include <gtest/gtest.h>

#include <cmath>

namespace fl {
namespace {

class DeviceInspectorTest : public ::testing::Test {
protected:
    VirtualExecutor main;
    sim::SimPlatform platform{main};
};

TEST_F(DeviceInspectorTest, NetworkPathsAreNamedForTelemetry) {
    struct Case {
        NetworkPath path;
        std::optional<std::string> wifiName;
        std::string expected;
    };
    // Worked rows: when the first flag is false the result is "No Connection" even with a Wi-Fi
    // name, and an empty Wi-Fi name falls back to "Wi-Fi" just like a missing one.
    const Case table[] = {
        {{false, true, false, false}, "Office", "No Connection"},
        {{true, true, false, false}, "Office", "Office"},
        {{true, true, false, false}, std::nullopt, "Wi-Fi"},
        {{true, true, false, false}, "", "Wi-Fi"},
        {{true, false, true, false}, std::nullopt, "Ethernet"},
        {{true, false, false, true}, std::nullopt, "Cellular"},
        {{true, false, false, false}, std::nullopt, "Wired/Other"},
    };
    for (const auto& c : table) {
        platform.network.setPath(c.path);
        platform.network.setWifiName(c.wifiName);
        EXPECT_EQ(DeviceInspector::networkType(platform.network), c.expected);
    }
    // Each networkType call must stop the monitor it starts, even across repeated calls.
    EXPECT_EQ(platform.network.activeMonitors(), 0);  // every monitor is stopped again
}

TEST_F(DeviceInspectorTest, NetworkTypeIsUnknownWhenNoPathArrivesInTime) {
    // A silent network never delivers a path, so networkType has to give up when its wait ends.
    platform.network.setSilent(true);
    // A zero wait stands in for the half second: the outcome depends only on whether a path came.
    EXPECT_EQ(DeviceInspector::networkType(platform.network, Duration::zero()), "Unknown");
    EXPECT_EQ(platform.network.activeMonitors(), 0);
}

// A system that names its version; the inspector must pass it on as it is.
class NamedSystem : public sim::SimProcessInfo {
public:
    NamedSystem() : SimProcessInfo(77) {}
    std::string operatingSystemVersion() override { return "Debian GNU/Linux 12 (bookworm) 6.1.0-28-amd64"; }
};

TEST_F(DeviceInspectorTest, VersionsComeFromTheProcessAndTheBundle) {
    platform.bundle.setInfo("CFBundleShortVersionString", std::string("2.4.1"));
    NamedSystem system;
    DeviceInspector inspector(system, platform.bundle, platform.network);
    EXPECT_EQ(inspector.appVersion(), "2.4.1");
    EXPECT_EQ(inspector.osVersion(), "Debian GNU/Linux 12 (bookworm) 6.1.0-28-amd64");

    platform.bundle.removeInfo("CFBundleShortVersionString");
    // A missing version key and a non-string value both give "Unknown".
    EXPECT_EQ(DeviceInspector(platform.processInfo, platform.bundle, platform.network).appVersion(), "Unknown");
    platform.bundle.setInfo("CFBundleShortVersionString", std::int64_t{3});
    EXPECT_EQ(DeviceInspector(platform.processInfo, platform.bundle, platform.network).appVersion(), "Unknown");
}

TEST_F(DeviceInspectorTest, CpuUsageStaysWithinZeroAndOneHundred) {
    // Values above 100 clamp to 100. Missing, negative and NaN readings all give 0.
    const std::pair<std::optional<double>, double> table[] = {
        {12.5, 12.5}, {250.0, 100.0}, {std::nullopt, 0.0}, {-3.0, 0.0}, {std::nan(""), 0.0},
    };
    for (const auto& [reported, expected] : table) {
        platform.processInfo.setUsage(reported, std::nullopt);
        EXPECT_EQ(DeviceInspector::cpuUsage(platform.processInfo), expected);
    }
}

}  // namespace
}  // namespace fl
