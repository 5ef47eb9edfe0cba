#pragma once

#include "agent/agent_collaborators.h"
#include "agent/notification_scheduling.h"
#include "notifications/app_issue.h"
#include "notifications/extension_installing.h"
#include "notifications/extension_presence_watcher.h"
#include "notifications/issue_manager.h"
#include "ports/bundle_info.h"
#include "ports/workspace.h"
#include "runtime/executor.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace fl {

struct ExtensionInstallerDeps {
    Executor& main;
    NotificationScheduling& notifications;
    ExtensionPresenceWatcher& watcher;
    IssueManager& issues;
    Workspace& workspace;
    // A new notification identifier each time.
    std::function<std::string()> newIdentifier;
    // Where the administrator's choice of extension and install page is read; ours without it.
    BundleInfo* bundle = nullptr;
};

// Tells the user once per run that the companion browser extension is missing (a notification
// with "Install now" and an issue in the main window), opens its store page in a Chromium-family
// browser, and withdraws the issue once the extension reports itself installed.
class ExtensionInstallerService : public ExtensionChecking, public ExtensionInstalling {
public:
    static constexpr const char* ISSUE_ID = "ferrowline.chrome_extension_missing";
    // Our own extension's Chromium identifier (fixed by the public key in its manifest).
    static constexpr const char* EXTENSION_ID = "doaallkdmiekimekamceigjhbhnhlpcm";
    // Bundle keys, the administrator's only: the extension's store identifier, and a page that
    // installs it (an organisation's own listing or instructions), which wins over the store.
    static constexpr const char* EXTENSION_ID_INFO_KEY = "FLBrowserExtensionID";
    static constexpr const char* INSTALL_PAGE_INFO_KEY = "FLBrowserExtensionInstallURL";
    static constexpr const char* STORE_PAGE_BASE = "https://chromewebstore.google.com/detail/";
    static constexpr const char* BROWSER_DOWNLOAD_PAGE = "https://www.google.com/chrome/";

    // Starts watching the status file (and reads it once).
    explicit ExtensionInstallerService(ExtensionInstallerDeps deps);
    ~ExtensionInstallerService() override;
    ExtensionInstallerService(const ExtensionInstallerService&) = delete;
    ExtensionInstallerService& operator=(const ExtensionInstallerService&) = delete;

    // The supported browsers' desktop ids (native packages, then Flatpak), in order of preference.
    static const std::vector<std::string>& chromiumBundles();
    static std::string storePageURL(const std::string& extensionID = EXTENSION_ID) {
        return std::string(STORE_PAGE_BASE) + extensionID;
    }
    // What Install opens: the configured install page, else the store page of the configured
    // identifier, else ours. A value that is no https address or no Chromium identifier is ignored.
    std::string installPageURL() const;
    // Chromium's form: 32 letters from a to p.
    static bool isExtensionIdentifier(const std::string& id);
    // An https address without spaces or control characters.
    static bool isInstallPage(const std::string& url);
    static AppIssue missingIssue();
    static AppIssue noBrowserIssue();

    bool hasNotifiedForCurrentIssue() const { return hasNotifiedForCurrentIssue_; }

    void checkAndNotify() override;
    void installExtension() override;
    void handleIssueAction(const AppIssue& issue);

private:
    void onChange(bool installed);

    ExtensionInstallerDeps d_;
    bool hasNotifiedForCurrentIssue_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace fl
