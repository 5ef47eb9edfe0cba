#pragma once

#include "linux_workspace.h"
#include "wayland_key_tap.h"

#include <map>
#include <memory>
#include <mutex>

namespace fl::linux_port {

// The workspace of a Wayland session: X11 (XWayland) applications as on an X11 session, plus the
// native Wayland applications the accessibility bus shows active, named as they name themselves
// there. Native applications cannot be activated by another client; `activate` says so (false).
class SessionWorkspace : public Workspace {
public:
    SessionWorkspace(Executor& main, LinuxWorkspace& x11, WaylandKeyTap& tap);
    ~SessionWorkspace() override;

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
    std::optional<RunningApplication> native(Pid pid);

    struct Shared;
    Executor& main_;
    LinuxWorkspace& x11_;
    WaylandKeyTap& tap_;
    std::shared_ptr<Shared> shared_;
};

}  // namespace fl::linux_port
