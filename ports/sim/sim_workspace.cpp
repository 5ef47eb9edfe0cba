/*
 * Answers a Workspace from a SimDesktop, in three kinds of step. Lookups go to the desktop and
 * then pass through the test's hidden-pid set. Opening and activation requests are appended to
 * per-kind records that tests read back. Failures come from the knobs: failing URL prefixes, the
 * failFiles_ flag and a one-shot application error. One mutex guards all of this local state, and
 * it is never held while the desktop is called.
 */
#include "sim/sim_workspace.h"

#include "runtime/executor.h"

namespace fl::sim {

std::optional<RunningApplication> SimWorkspace::frontmostApplication() {
    // Going through runningApplication means a hidden frontmost app gives nullopt, the same as
    // having no frontmost app.
    auto pid = desktop_.frontmostPid();
    if (!pid) return std::nullopt;
    return runningApplication(*pid);
}

std::optional<RunningApplication> SimWorkspace::runningApplication(Pid pid) {
    {
        std::lock_guard lock(mutex_);
        if (hidden_.count(pid)) return std::nullopt;
    }
    return desktop_.runningApplication(pid);
}

std::vector<RunningApplication> SimWorkspace::runningApplications() {
    auto all = desktop_.runningApplications();
    std::lock_guard lock(mutex_);
    // Filtering happens after the desktop's list is copied, so the desktop's own state is
    // untouched.
    std::erase_if(all, [&](const RunningApplication& a) { return hidden_.count(a.pid) > 0; });
    return all;
}

bool SimWorkspace::activate(Pid pid, bool ignoringOtherApps) {
    {
        std::lock_guard lock(mutex_);
        // The request is recorded before the desktop decides, so a refused activation still
        // appears in activations() with self false.
        activations_.push_back(Activation{pid, ignoringOtherApps, false});
    }
    return desktop_.activate(pid);
}

void SimWorkspace::yieldActivation(Pid pid) {
    std::lock_guard lock(mutex_);
    yields_.push_back(pid);
}

void SimWorkspace::activateSelf(bool ignoringOtherApps) {
    {
        std::lock_guard lock(mutex_);
        // This is recorded with self true. The desktop's answer is ignored because this method
        // returns nothing.
        activations_.push_back(Activation{desktop_.selfPid(), ignoringOtherApps, true});
    }
    desktop_.activate(desktop_.selfPid());
}

Subscription SimWorkspace::onDidActivateApplication(std::function<void(const RunningApplication&)> handler) {
    return desktop_.onDidActivate(std::move(handler));
}

bool SimWorkspace::openURL(const std::string& url) {
    std::lock_guard lock(mutex_);
    bool ok = true;
    // Every prefix is checked, and any one match marks the URL failed. The URL is recorded either
    // way, with succeeded false.
    for (const auto& p : failingPrefixes_) {
        if (url.rfind(p, 0) == 0) ok = false;
    }
    urls_.push_back(Opened{url, {}, false, ok});
    return ok;
}

bool SimWorkspace::openURLWithApplication(const std::string& url, const std::string& applicationPath) {
    std::lock_guard lock(mutex_);
    bool ok = true;
    for (const auto& p : failingPrefixes_) {
        if (url.rfind(p, 0) == 0) ok = false;
    }
    urls_.push_back(Opened{url, applicationPath, false, ok});
    return ok;
}

bool SimWorkspace::openFile(const std::string& path) {
    std::lock_guard lock(mutex_);
    // All files fail while failFiles_ is set. The flag is not consumed, unlike the
    // open-application error.
    files_.push_back(Opened{path, {}, false, !failFiles_});
    return !failFiles_;
}

void SimWorkspace::openApplication(const std::string& applicationPath, bool newInstance,
                                   std::function<void(std::optional<PortError>)> completion) {
    std::optional<PortError> error;
    {
        std::lock_guard lock(mutex_);
        // std::exchange takes the scripted error and clears it, so only the next call fails. Later
        // calls succeed until failNextOpenApplication is called again.
        error = std::exchange(nextOpenAppError_, std::nullopt);
        apps_.push_back(Opened{applicationPath, {}, newInstance, !error});
    }
    // The completion is always posted, even on success, so it runs on the desktop's executor and
    // never inside this call.
    desktop_.executor().post([completion = std::move(completion), error] {
        if (completion) completion(error);
    });
}

std::optional<InstalledApplication> SimWorkspace::defaultApplicationForURL(const std::string& url) {
    std::lock_guard lock(mutex_);
    std::optional<InstalledApplication> best;
    std::size_t bestLen = 0;
    for (const auto& [prefix, app] : defaults_) {
        if (url.rfind(prefix, 0) == 0 && prefix.size() >= bestLen) {
            best = app;
            bestLen = prefix.size();
        }
    }
    return best;
}

std::optional<std::string> SimWorkspace::applicationPathForBundleIdentifier(const std::string& bundleIdentifier) {
    std::lock_guard lock(mutex_);
    auto it = installed_.find(bundleIdentifier);
    if (it == installed_.end()) return std::nullopt;
    return it->second;
}

void SimWorkspace::hideApplication(Pid pid, bool hidden) {
    std::lock_guard lock(mutex_);
    if (hidden) {
        // hidden_ is a set, so hiding twice and then unhiding once makes the app visible again.
        hidden_.insert(pid);
    } else {
        hidden_.erase(pid);
    }
}

void SimWorkspace::failOpeningURLsWithPrefix(const std::string& prefix) {
    std::lock_guard lock(mutex_);
    failingPrefixes_.push_back(prefix);
}

void SimWorkspace::failOpeningFiles(bool fail) {
    std::lock_guard lock(mutex_);
    failFiles_ = fail;
}

void SimWorkspace::failNextOpenApplication(PortError error) {
    std::lock_guard lock(mutex_);
    nextOpenAppError_ = std::move(error);
}

void SimWorkspace::setDefaultApplication(const std::string& urlPrefix, std::optional<InstalledApplication> app) {
    std::lock_guard lock(mutex_);
    defaults_[urlPrefix] = std::move(app);
}

void SimWorkspace::installApplication(const InstalledApplication& app) {
    std::lock_guard lock(mutex_);
    installed_[app.bundleIdentifier] = app.path;
}

std::vector<SimWorkspace::Activation> SimWorkspace::activations() const {
    std::lock_guard lock(mutex_);
    return activations_;
}

std::vector<Pid> SimWorkspace::yields() const {
    std::lock_guard lock(mutex_);
    return yields_;
}

std::vector<SimWorkspace::Opened> SimWorkspace::openedURLs() const {
    std::lock_guard lock(mutex_);
    return urls_;
}

std::vector<SimWorkspace::Opened> SimWorkspace::openedFiles() const {
    std::lock_guard lock(mutex_);
    return files_;
}

std::vector<SimWorkspace::Opened> SimWorkspace::openedApplications() const {
    std::lock_guard lock(mutex_);
    return apps_;
}

// The second rect leaves out the top 25 points: y starts at 25 and the height is 900 - 25 = 875.
SimScreens::SimScreens() : screens_{Screen{makeRect(0, 0, 1440, 900), makeRect(0, 25, 1440, 875)}} {}

std::vector<Screen> SimScreens::screens() {
    std::lock_guard lock(mutex_);
    return screens_;
}

void SimScreens::setScreens(std::vector<Screen> screens) {
    std::lock_guard lock(mutex_);
    screens_ = std::move(screens);
}

}  // namespace fl::sim
