#pragma once

#include "glib_worker.h"
#include "ports/cross_process_signal.h"
#include "ports/file_watcher.h"
#include "ports/login_item.h"
#include "ports/network_info.h"
#include "ports/system_log.h"
#include "runtime/executor.h"

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace fl::linux_port {

// The inotify mask for the port's event bits, and the port's bits for an inotify mask.
std::uint32_t inotifyMaskFor(FileEventMask events);
FileEventMask fileEventsFor(std::uint32_t inotifyMask);

// Changes of files and folders through inotify, read on one thread, reported on the main executor.
class LinuxFileWatcher : public FileWatcher {
public:
    explicit LinuxFileWatcher(Executor& main);
    ~LinuxFileWatcher() override;
    [[nodiscard]] std::optional<Subscription> watch(const std::filesystem::path& path, FileEventMask events,
                                                    std::function<void(FileEventMask)> onChange) override;

    struct State;

private:
    std::shared_ptr<State> state_;
    std::thread thread_;
};

// An XDG autostart entry (~/.config/autostart/ferrowline.desktop) that starts `executable`.
class LinuxLoginItem : public LoginItem {
public:
    LinuxLoginItem(std::filesystem::path entryFile, std::filesystem::path executable);
    static std::filesystem::path defaultEntryFile();

    std::optional<PortError> registerApp() override;
    std::optional<PortError> unregisterApp() override;
    LoginItemStatus status() override;

private:
    std::filesystem::path entry_;
    std::filesystem::path executable_;
};

// One network interface as /sys/class/net describes it.
struct SysfsInterface {
    std::string name;
    std::string operstate;  // "up", "down", "unknown"...
    int type = 0;           // ARPHRD_*: 1 ethernet, 772 loopback...
    bool wireless = false;  // has a "wireless" or "phy80211" entry
};

// The network path from interface facts: satisfied when a non-loopback interface is up.
NetworkPath networkPathFrom(const std::vector<SysfsInterface>& interfaces);

// NetworkManager over D-Bus for the path and the Wi-Fi name; /sys/class/net when it is absent.
class LinuxNetworkInfo : public NetworkInfo {
public:
    explicit LinuxNetworkInfo(std::filesystem::path sysClassNet = "/sys/class/net");
    [[nodiscard]] Subscription monitorPath(std::function<void(const NetworkPath&)> onUpdate) override;
    std::optional<std::string> currentWifiName() override;
    // The path as the system reports it now.
    NetworkPath currentPath();

private:
    std::vector<SysfsInterface> readSysfs();
    std::filesystem::path sysClassNet_;
};

// syslog(3), tagged with the subsystem and category.
class LinuxSystemLog : public SystemLog {
public:
    void write(const std::string& subsystem, const std::string& category, SystemLogLevel level,
               const std::string& message) override;
};

// Payload-free signals between processes of this user: a D-Bus signal on the session bus.
class LinuxCrossProcessSignal : public CrossProcessSignal {
public:
    explicit LinuxCrossProcessSignal(Executor& main);
    ~LinuxCrossProcessSignal() override;
    void post(const std::string& name) override;
    [[nodiscard]] Subscription observe(const std::string& name, std::function<void()> onSignal) override;

    struct State;

private:
    Executor& main_;
    std::shared_ptr<State> state_;
    GlibWorker worker_;
};

}  // namespace fl::linux_port
