#pragma once

#include "ports/port_error.h"
#include "ports/screens.h"
#include "ports/workspace.h"
#include "sim/sim_desktop.h"

#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace fl::sim {

// The workspace over a SimDesktop, with a record of what was opened and activated.
class SimWorkspace : public Workspace {
public:
    explicit SimWorkspace(SimDesktop& desktop) : desktop_(desktop) {}

    std::optional<RunningApplication> frontmostApplication() override;
    std::optional<RunningApplication> runningApplication(Pid pid) override;
    std::vector<RunningApplication> runningApplications() override;
    bool activate(Pid pid, bool ignoringOtherApps) override;
    void yieldActivation(Pid pid) override;
    void activateSelf(bool ignoringOtherApps) override;
    Subscription onDidActivateApplication(std::function<void(const RunningApplication&)> handler) override;
    bool openURL(const std::string& url) override;
    bool openURLWithApplication(const std::string& url, const std::string& applicationPath) override;
    bool openFile(const std::string& path) override;
    void openApplication(const std::string& applicationPath, bool newInstance,
                         std::function<void(std::optional<PortError>)> completion) override;
    std::optional<InstalledApplication> defaultApplicationForURL(const std::string& url) override;
    std::optional<std::string> applicationPathForBundleIdentifier(const std::string& bundleIdentifier) override;

    // ---- knobs ---------------------------------------------------------------------------
    // The lookup by pid finds nothing for this app although it runs (a "missing app").
    void hideApplication(Pid pid, bool hidden = true);
    // URLs starting with this prefix fail to open.
    void failOpeningURLsWithPrefix(const std::string& prefix);
    void failOpeningFiles(bool fail);
    // The next openApplication answers this error.
    void failNextOpenApplication(PortError error);
    void setDefaultApplication(const std::string& urlPrefix, std::optional<InstalledApplication> app);
    void installApplication(const InstalledApplication& app);

    // ---- records -------------------------------------------------------------------------
    struct Activation {
        Pid pid;
        bool ignoringOtherApps;
        bool self;
    };
    std::vector<Activation> activations() const;
    std::vector<Pid> yields() const;
    struct Opened {
        std::string target;       // URL, file or application path
        std::string application;  // for URLs opened with a chosen application
        bool newInstance = false;
        bool succeeded = false;
    };
    std::vector<Opened> openedURLs() const;
    std::vector<Opened> openedFiles() const;
    std::vector<Opened> openedApplications() const;

private:
    SimDesktop& desktop_;
    mutable std::mutex mutex_;
    std::set<Pid> hidden_;
    std::vector<std::string> failingPrefixes_;
    bool failFiles_ = false;
    std::optional<PortError> nextOpenAppError_;
    std::map<std::string, std::optional<InstalledApplication>> defaults_;
    std::map<std::string, std::string> installed_;
    std::vector<Activation> activations_;
    std::vector<Pid> yields_;
    std::vector<Opened> urls_;
    std::vector<Opened> files_;
    std::vector<Opened> apps_;
};

class SimScreens : public Screens {
public:
    // One 1440 x 900 screen with a 25-point menu bar.
    SimScreens();
    std::vector<Screen> screens() override;
    void setScreens(std::vector<Screen> screens);

private:
    std::mutex mutex_;
    std::vector<Screen> screens_;
};

}  // namespace fl::sim
