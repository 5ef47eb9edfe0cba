/*
 * Tracks whether the browser extension is installed and guides the user to install it. A watcher
 * reports changes: an install clears the issue and re-arms notification, while absence is only
 * raised by `checkAndNotify`, at most once per absence, as a notification plus an issue.
 * `installExtension` opens the install page in a Chromium-family browser, chosen by preference, or
 * raises a no-browser issue. `handleIssueAction` dispatches the issue's button by its label.
 */
#include "notifications/extension_installer_service.h"

#include "runtime/async.h"

#include <algorithm>

namespace fl {

ExtensionInstallerService::ExtensionInstallerService(ExtensionInstallerDeps deps) : d_(std::move(deps)) {
    std::weak_ptr<bool> alive = alive_;
    // The callback holds a weak reference, so a change delivered after destruction does nothing.
    // The second argument is not used.
    d_.watcher.setOnChange([this, alive](bool installed, bool) {
        if (alive.lock()) onChange(installed);
    });
    // The status is read first so `isInstalled` is current before watching starts; the directory
    // watch is only started when it is not already running.
    d_.watcher.readStatus();
    if (!d_.watcher.isWatchingDirectory()) d_.watcher.watchDirectory();
    d_.watcher.watchFile();
}

ExtensionInstallerService::~ExtensionInstallerService() { d_.watcher.setOnChange(nullptr); }

const std::vector<std::string>& ExtensionInstallerService::chromiumBundles() {
    // Built once on first use. The entries are compared against the identifiers the workspace
    // returns for installed or default browsers.
    static const std::vector<std::string> bundles = {
        "google-chrome",  "brave-browser",     "microsoft-edge",     "chromium",          "chromium-browser",
        "vivaldi-stable", "com.google.Chrome", "com.brave.Browser",  "com.microsoft.Edge", "org.chromium.Chromium",
        "com.vivaldi.Vivaldi"};
    return bundles;
}

AppIssue ExtensionInstallerService::missingIssue() {
    return AppIssue{ISSUE_ID, std::string("Chrome Extension Required"),
                    "Required for complete web data protection and monitoring.", AppIssueSeverity::warning,
                    std::string("Install")};
}

AppIssue ExtensionInstallerService::noBrowserIssue() {
    return AppIssue{ISSUE_ID, std::nullopt,
                    "No compatible Chromium browser found. Please install Google Chrome, Brave, Edge, or Arc.",
                    AppIssueSeverity::error, std::string("Get Chrome")};
}

void ExtensionInstallerService::onChange(bool installed) {
    // The extension going away is left to the next check.
    if (!installed) return;
    d_.issues.removeAll(ISSUE_ID);
    // Resetting the flag lets a later removal notify again.
    hasNotifiedForCurrentIssue_ = false;
}

void ExtensionInstallerService::checkAndNotify() {
    if (d_.watcher.isInstalled()) return;
    if (hasNotifiedForCurrentIssue_) return;
    // The flag is set before the notification task runs, so a repeated call in the meantime does
    // not post a second one.
    hasNotifiedForCurrentIssue_ = true;
    // Posted from a task of its own; the issue is there at once.
    (void)spawn(d_.main, d_.notifications.scheduleNotification(
                             "Chrome Extension Required", "Required for complete web data protection and monitoring.",
                             NotificationSound::defaultSound, NotificationCategory::installBrowserExtension, false,
                             d_.newIdentifier()));
    d_.issues.upsert(missingIssue());
}

bool ExtensionInstallerService::isExtensionIdentifier(const std::string& id) {
    // The identifier must be exactly 32 characters, each from 'a' to 'p'. For example, "abc" fails
    // on length alone.
    return id.size() == 32 && std::all_of(id.begin(), id.end(), [](char c) { return c >= 'a' && c <= 'p'; });
}

bool ExtensionInstallerService::isInstallPage(const std::string& url) {
    if (url.size() <= 8 || url.size() > 2048 || !url.starts_with("https://")) return false;
    return std::all_of(url.begin(), url.end(), [](char c) { return c > 0x20 && c < 0x7F; });
}

std::string ExtensionInstallerService::installPageURL() const {
    // The bundle's install page is preferred, then a store page built from its extension
    // identifier, then the default store page. A value that fails validation falls through to the
    // next option.
    if (!d_.bundle) return storePageURL();
    if (auto page = d_.bundle->infoString(INSTALL_PAGE_INFO_KEY); page && isInstallPage(*page)) return *page;
    if (auto id = d_.bundle->infoString(EXTENSION_ID_INFO_KEY); id && isExtensionIdentifier(*id)) return storePageURL(*id);
    return storePageURL();
}

void ExtensionInstallerService::installExtension() {
    const auto& bundles = chromiumBundles();
    const std::string url = installPageURL();
    // The default https handler is used only if it is one of the listed Chromium browsers.
    // Otherwise the first installed browser in list order is used, and when none is installed the
    // no-browser issue is raised.
    if (auto browser = d_.workspace.defaultApplicationForURL("https://");
        browser && std::find(bundles.begin(), bundles.end(), browser->bundleIdentifier) != bundles.end()) {
        (void)d_.workspace.openURL(url);
        return;
    }
    for (const auto& bundle : bundles) {
        if (auto path = d_.workspace.applicationPathForBundleIdentifier(bundle)) {
            (void)d_.workspace.openURLWithApplication(url, *path);
            return;
        }
    }
    d_.issues.upsert(noBrowserIssue());
}

void ExtensionInstallerService::handleIssueAction(const AppIssue& issue) {
    // Only the no-browser issue carries this label; any other label, including "Install", starts
    // the extension install.
    if (issue.actionLabel == "Get Chrome") {
        (void)d_.workspace.openURL(BROWSER_DOWNLOAD_PAGE);
        return;
    }
    installExtension();
}

}  // namespace fl
