#pragma once

#include "ports/workspace.h"
#include "runtime/executor.h"

#include <memory>
#include <mutex>

namespace fl::linux_port {

class XConnection;

// Running applications and activation through EWMH (_NET_ACTIVE_WINDOW, _NET_CLIENT_LIST,
// _NET_WM_PID, with XRes for the pid when a window lacks it); an application's name is its
// window class. URLs and files open with xdg-open; defaults come from xdg-mime and the XDG
// desktop entries.
class LinuxWorkspace : public Workspace {
public:
    explicit LinuxWorkspace(Executor& main);
    ~LinuxWorkspace() override;

    std::optional<RunningApplication> frontmostApplication() override;
    std::optional<RunningApplication> runningApplication(Pid pid) override;
    std::vector<RunningApplication> runningApplications() override;
    bool activate(Pid pid, bool ignoringOtherApps) override;
    void yieldActivation(Pid pid) override;
    void activateSelf(bool ignoringOtherApps) override;
    [[nodiscard]] Subscription onDidActivateApplication(std::function<void(const RunningApplication&)> handler) override;
    bool openURL(const std::string& url) override;
    bool openURLWithApplication(const std::string& url, const std::string& applicationPath) override;
    bool openFile(const std::string& path) override;
    void openApplication(const std::string& applicationPath, bool newInstance,
                         std::function<void(std::optional<PortError>)> completion) override;
    std::optional<InstalledApplication> defaultApplicationForURL(const std::string& url) override;
    std::optional<std::string> applicationPathForBundleIdentifier(const std::string& bundleIdentifier) override;

private:
    std::optional<RunningApplication> snapshot(Pid pid, unsigned long window, Pid activePid);

    Executor& main_;
    std::mutex mutex_;
    std::unique_ptr<XConnection> x_;
};

}  // namespace fl::linux_port
