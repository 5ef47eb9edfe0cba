/*
 * Simulated paths, process info, network info and system log ports, each holding state that tests
 * set or read through extra methods. Every class except SimPaths guards its values with a mutex.
 */
#pragma once

#include "ports/network_info.h"
#include "ports/paths.h"
#include "ports/process_info.h"
#include "ports/system_log.h"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace fl::sim {

// A private folder tree for one test: home/, home/.local/share (application support) and tmp/,
// all removed when the object goes.
class SimPaths : public Paths {
public:
    // Throws std::runtime_error when the temporary folder cannot be created.
    SimPaths();
    ~SimPaths() override;
    SimPaths(const SimPaths&) = delete;
    SimPaths& operator=(const SimPaths&) = delete;

    // These paths are built from root_; all three exist once the constructor returns.
    std::filesystem::path homeDirectory() override { return root_ / "home"; }
    std::filesystem::path applicationSupportDirectory() override { return root_ / "home" / ".local" / "share"; }
    std::filesystem::path temporaryDirectory() override { return root_ / "tmp"; }
    // The whole private tree (also the place for a bundle folder).
    const std::filesystem::path& root() const { return root_; }

private:
    std::filesystem::path root_;
};

class SimProcessInfo : public ProcessInfo {
public:
    // The pid is fixed for the object's life; the other values start at the defaults below until a
    // setter changes them.
    explicit SimProcessInfo(Pid pid) : pid_(pid) {}

    Pid processId() override { return pid_; }
    std::uint32_t realUserId() override;
    std::map<std::string, std::string> environment() override;
    std::vector<std::string> arguments() override;
    std::string operatingSystemVersion() override;
    std::string platformName() override;
    std::optional<double> cpuUsagePercent() override;
    std::optional<std::uint64_t> residentMemoryBytes() override;

    void setEnvironment(std::map<std::string, std::string> env);
    void setArguments(std::vector<std::string> args);
    // Either value may be nothing, and the matching getter then answers nothing.
    void setUsage(std::optional<double> cpuPercent, std::optional<std::uint64_t> residentBytes);

private:
    std::mutex mutex_;
    Pid pid_;
    std::uint32_t uid_ = 501;
    std::map<std::string, std::string> env_{{"HOME", "/home/sim"}, {"PATH", "/usr/bin:/bin"}};
    std::vector<std::string> args_{"/Applications/Ferrowline/bin/ferrowline"};
    std::optional<double> cpu_ = 1.5;
    // 64 MiB, reported until setUsage replaces it.
    std::optional<std::uint64_t> resident_ = 64ull * 1024 * 1024;
};

// The path is reported inside monitorPath (synchronously) and on every setPath, unless the
// monitor is silenced (no update ever arrives, as with a stuck network service).
class SimNetworkInfo : public NetworkInfo {
public:
    Subscription monitorPath(std::function<void(const NetworkPath&)> onUpdate) override;
    std::optional<std::string> currentWifiName() override;

    void setPath(NetworkPath path);
    void setWifiName(std::optional<std::string> name);
    // Silence holds back both the first report inside monitorPath and every setPath notice.
    void setSilent(bool silent);
    int activeMonitors() const;

private:
    // Owned through a shared_ptr so returned subscriptions can hold a weak handle to it.
    struct State {
        std::mutex mutex;
        // Keyed by subscription id; activeMonitors answers the size of this map.
        std::map<int, std::function<void(const NetworkPath&)>> monitors;
        int next = 1;
    };
    mutable std::mutex mutex_;
    NetworkPath path_{true, false, true, false};
    std::optional<std::string> wifi_;
    bool silent_ = false;
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

class SimSystemLog : public SystemLog {
public:
    // One entry per write call, kept in call order and never removed.
    struct Entry {
        std::string subsystem;
        std::string category;
        SystemLogLevel level;
        std::string message;
    };
    void write(const std::string& subsystem, const std::string& category, SystemLogLevel level,
               const std::string& message) override;
    // Returns a copy taken under the lock, so later writes do not change it.
    std::vector<Entry> entries() const;

private:
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

}  // namespace fl::sim
