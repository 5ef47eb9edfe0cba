#pragma once

#include "ports/port_error.h"
#include "ports/running_application.h"
#include "ports/subscription.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace fl {

struct InstalledApplication {
    std::string bundleIdentifier{};
    std::string path{};
    friend bool operator==(const InstalledApplication&, const InstalledApplication&) = default;
};

// Running applications, activation and opening things with the desktop's defaults.
// Notifications are delivered on the main executor given to the port.
class Workspace {
public:
    virtual ~Workspace() = default;

    virtual std::optional<RunningApplication> frontmostApplication() = 0;
    virtual std::optional<RunningApplication> runningApplication(Pid pid) = 0;
    virtual std::vector<RunningApplication> runningApplications() = 0;

    // Brings the application's windows to the front. `ignoringOtherApps` also takes the focus
    // from whichever app holds it. False when there is no such application.
    virtual bool activate(Pid pid, bool ignoringOtherApps) = 0;
    // Lets this process hand its activation to `pid` (so the next activate of `pid` succeeds).
    virtual void yieldActivation(Pid pid) = 0;
    // Activates this process itself.
    virtual void activateSelf(bool ignoringOtherApps) = 0;

    // Called after another application became frontmost, with that application.
    [[nodiscard]] virtual Subscription onDidActivateApplication(std::function<void(const RunningApplication&)> handler) = 0;

    // Opens with the default handler; false when nothing could open it.
    virtual bool openURL(const std::string& url) = 0;
    // Opens the URL with one application (given by its bundle path).
    virtual bool openURLWithApplication(const std::string& url, const std::string& applicationPath) = 0;
    virtual bool openFile(const std::string& path) = 0;
    // Starts an application; with `newInstance` even when it already runs (self-relaunch).
    // The completion runs on the main executor.
    virtual void openApplication(const std::string& applicationPath, bool newInstance,
                                 std::function<void(std::optional<PortError>)> completion) = 0;

    // The application that opens URLs like `url` (for example "https://"); nothing when none is set.
    virtual std::optional<InstalledApplication> defaultApplicationForURL(const std::string& url) = 0;
    // Where the application with that identifier is installed; nothing when it is not.
    virtual std::optional<std::string> applicationPathForBundleIdentifier(const std::string& bundleIdentifier) = 0;
};

}  // namespace fl
