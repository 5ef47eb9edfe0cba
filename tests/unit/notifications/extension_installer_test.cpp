/*
 * Tests the extension installer service together with the notification service and the presence
 * watcher, over a simulated file watcher and workspace. The watcher follows extension_status.json
 * and its folder, reads installed and connected from the file and reports each successful read.
 * The service turns a missing extension into a single prompt and an app issue. installExtension
 * opens the store page, or a configured page, in a suitable browser. The fixture creates the
 * folder and authorises notifications, and start builds the service, so a test writes its starting
 * file before calling start.
 */
#include "notifications/extension_installer_service.h"
#include "notifications/notification_service.h"
#include "notifications_world.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace fl::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class ExtensionInstallerTest : public ::testing::Test, protected NotificationsWorld {
protected:
    ExtensionInstallerTest() {
        fs::create_directories(folder);
        platform.notifications.setAuthorizationStatus(NotificationAuthorizationStatus::authorized);
    }

    // The service starts here, so each test sets up the files it starts with first.
    ExtensionInstallerService& start() {
        // Notification identifiers come from a counter, so they read n-1, n-2 and so on. The
        // service is registered with notifications so that responses to its notifications reach
        // it.
        installer = std::make_unique<ExtensionInstallerService>(ExtensionInstallerDeps{
            ex, notifications, watcher, issues, platform.workspace, [this] { return "n-" + std::to_string(++ids); }});
        notifications.setExtensionInstaller(installer.get());
        return *installer;
    }

    // Truncates before writing, so each call leaves exactly the given content.
    void write(const std::string& content) { std::ofstream(statusFile, std::ios::trunc) << content; }
    // The kernel's report of a change: on the folder, on the file, or both.
    void folderEvent(FileEventMask events = file_event::WRITE) {
        // Triggers the event and then drains the executor, so the watcher has finished handling it
        // when the call returns.
        platform.fileWatcher.trigger(folder, events);
        ex.runUntilIdle();
    }
    void fileEvent(FileEventMask events = file_event::WRITE) {
        platform.fileWatcher.trigger(statusFile, events);
        ex.runUntilIdle();
    }
    std::vector<NotificationRequest> posted() {
        // Advances one second so pending deliveries complete. delivered() is cumulative, so its
        // size counts every notification so far.
        ex.advance(1s);
        return platform.notifications.delivered();
    }

    fs::path folder = platform.paths.appDataDirectory();
    fs::path statusFile = folder / "extension_status.json";
    NotificationService notifications{
        NotificationServiceDeps{platform.notifications, events, platform.workspace, opener, issues, console}};
    ExtensionPresenceWatcher watcher{platform.fileWatcher, statusFile};
    // Filled by tests that install an onChange callback, with one pair per successful read.
    std::vector<std::pair<bool, bool>> reads;
    int ids = 0;
    std::unique_ptr<ExtensionInstallerService> installer;
};

TEST_F(ExtensionInstallerTest, AMissingExtensionIsNotifiedOnceWithInstallNowAndRaisesTheWarning) {
    ExtensionInstallerService& service = start();
    // The folder is watched from the start, so a status file created later is still noticed.
    EXPECT_TRUE(watcher.isWatchingDirectory());
    EXPECT_FALSE(watcher.isWatchingFile()) << "there is no file yet";
    EXPECT_TRUE(issues.issues().value().empty()) << "the watcher alone raises nothing";

    service.checkAndNotify();
    EXPECT_EQ(issues.issues().value(), std::vector<AppIssue>{ExtensionInstallerService::missingIssue()});
    // A second check while the issue stands posts nothing new.
    service.checkAndNotify();
    const auto sent = posted();
    ASSERT_EQ(sent.size(), 1u) << "the prompt came more than once";
    EXPECT_EQ(sent[0].title, "Chrome Extension Required");
    EXPECT_EQ(sent[0].body, "Required for complete web data protection and monitoring.");
    EXPECT_EQ(sent[0].categoryIdentifier, "INSTALL_BROWSER_EXTENSION_CATEGORY");
    EXPECT_EQ(sent[0].interruptionLevel, NotificationInterruptionLevel::active);
    EXPECT_EQ(issues.issues().value().size(), 1u);
    EXPECT_TRUE(service.hasNotifiedForCurrentIssue());

    // "Install now" on that notification starts the install flow.
    platform.workspace.setDefaultApplication("https://", InstalledApplication{"google-chrome", "/usr/share/applications/google-chrome.desktop"});
    // Answering the posted notification with the install action runs the install flow and opens
    // the store page in the default browser.
    ASSERT_TRUE(platform.notifications.respond(sent[0].identifier, "INSTALL_BROWSER_EXTESNION"));
    ex.runUntilIdle();
    EXPECT_EQ(openedURLs(), std::vector<std::string>{"https://chromewebstore.google.com/detail/doaallkdmiekimekamceigjhbhnhlpcm"});
}

// The administrator points Install at the organisation's own listing; a value of the wrong
// form leaves ours.
TEST(ExtensionInstall, InstallOpensTheConfiguredPageOrTheConfiguredExtensionsStorePage) {
    const std::string ours = "https://chromewebstore.google.com/detail/doaallkdmiekimekamceigjhbhnhlpcm";
    struct Case {
        const char* name;
        std::optional<std::string> id;
        std::optional<std::string> page;
        std::string opened;
    };
    // An identifier of 32 letters from a to p is accepted, while letters past p or another length
    // are not. A page must use https and contain no spaces. Either value in the wrong form leaves
    // the default store page, and a valid page wins over an identifier.
    const Case cases[] = {
        {"nothing set", std::nullopt, std::nullopt, ours},
        {"another identifier", "abcdefghijklmnopabcdefghijklmnop", std::nullopt,
         "https://chromewebstore.google.com/detail/abcdefghijklmnopabcdefghijklmnop"},
        {"an install page wins", "abcdefghijklmnopabcdefghijklmnop", "https://intranet.example/ferrowline-extension",
         "https://intranet.example/ferrowline-extension"},
        {"an identifier with letters past p", "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz", std::nullopt, ours},
        {"an identifier of another length", "abc", std::nullopt, ours},
        {"a page that is not https", std::nullopt, "http://intranet.example/x", ours},
        {"a page with a space", std::nullopt, "https://intranet.example/a b", ours},
        {"a javascript page", std::nullopt, "javascript:alert(1)", ours},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NotificationsWorld world;
        // Each value goes into the bundle only when the case sets it. The bundle is passed to the
        // service as its last dependency.
        if (c.id) world.platform.bundle.setInfo(ExtensionInstallerService::EXTENSION_ID_INFO_KEY, *c.id);
        if (c.page) world.platform.bundle.setInfo(ExtensionInstallerService::INSTALL_PAGE_INFO_KEY, *c.page);
        world.platform.workspace.setDefaultApplication(
            "https://", InstalledApplication{"chromium", "/usr/share/applications/chromium.desktop"});
        NotificationService notifications{NotificationServiceDeps{world.platform.notifications, world.events,
                                                                  world.platform.workspace, world.opener, world.issues,
                                                                  world.console}};
        ExtensionPresenceWatcher watcher{world.platform.fileWatcher,
                                         world.platform.paths.appDataDirectory() / "extension_status.json"};
        ExtensionInstallerService service(ExtensionInstallerDeps{world.ex, notifications, watcher, world.issues,
                                                                 world.platform.workspace, [] { return "id"; },
                                                                 &world.platform.bundle});
        service.installExtension();
        ASSERT_EQ(world.platform.workspace.openedURLs().size(), 1u);
        // Exactly one URL is opened per install, with the chosen target.
        EXPECT_EQ(world.platform.workspace.openedURLs()[0].target, c.opened);
    }
}

TEST_F(ExtensionInstallerTest, TheExtensionReportingItselfInstalledWithdrawsTheIssueAndAllowsANewPrompt) {
    write(R"({"installed": false, "connected": false})");
    ExtensionInstallerService& service = start();
    // The file exists before start, so the watcher watches it directly.
    EXPECT_TRUE(watcher.isWatchingFile());
    service.checkAndNotify();
    ASSERT_EQ(issues.issues().value().size(), 1u);

    write(R"({"installed": true, "connected": false})");
    // installed true withdraws the issue and resets the notified flag, so a later absence can
    // prompt again.
    fileEvent();
    EXPECT_TRUE(watcher.isInstalled());
    EXPECT_FALSE(watcher.isConnected());
    EXPECT_TRUE(issues.issues().value().empty());
    EXPECT_FALSE(service.hasNotifiedForCurrentIssue());
    service.checkAndNotify();
    // This count is the earlier prompt; the check made while the extension was installed added
    // none.
    EXPECT_EQ(posted().size(), 1u) << "an installed extension was prompted for";

    // Going away again changes nothing until the next check, which prompts anew.
    write(R"({"installed": false, "connected": false})");
    fileEvent();
    // The file change alone raises no issue; the next check does, along with a second prompt.
    EXPECT_TRUE(issues.issues().value().empty());
    service.checkAndNotify();
    EXPECT_EQ(posted().size(), 2u);
    EXPECT_EQ(issues.issues().value().size(), 1u);
}

TEST_F(ExtensionInstallerTest, AFileCreatedAfterStartIsReadAndWatched) {
    start();
    write(R"({"installed": true, "connected": true})");
    // The folder event finds the new file, reads it and starts watching it, exactly once.
    folderEvent();
    EXPECT_TRUE(watcher.isInstalled());
    EXPECT_TRUE(watcher.isConnected());
    EXPECT_EQ(platform.fileWatcher.watcherCount(statusFile), 1);

    write(R"({"installed": true, "connected": false})");
    fileEvent();
    EXPECT_FALSE(watcher.isConnected());
}

TEST_F(ExtensionInstallerTest, ADeletedAndRecreatedFileIsWatchedAgainAndItsNewContentRead) {
    write(R"({"installed": true, "connected": true})");
    start();
    EXPECT_TRUE(watcher.isInstalled());
    fs::remove(statusFile);
    // The delete drops the file's watch but keeps the last values read.
    fileEvent(file_event::DELETE);
    EXPECT_EQ(platform.fileWatcher.watcherCount(statusFile), 0) << "still watching a deleted file";
    EXPECT_TRUE(watcher.isInstalled()) << "an unreadable file keeps the last values";

    write(R"({"installed": false, "connected": false})");
    // The folder event reports the recreated file, which is read and watched again.
    folderEvent();
    EXPECT_FALSE(watcher.isInstalled());
    EXPECT_EQ(platform.fileWatcher.watcherCount(statusFile), 1);
}

TEST_F(ExtensionInstallerTest, AFileReplacedByARenameIsFollowed) {
    write(R"({"installed": false, "connected": false})");
    start();
    std::ofstream(folder / "extension_status.json.tmp") << R"({"installed": true, "connected": true})";
    fs::rename(folder / "extension_status.json.tmp", statusFile);
    // The old file's watch reports its replacement, the folder the new entry.
    fileEvent(file_event::DELETE);
    folderEvent();
    EXPECT_TRUE(watcher.isInstalled());
    // After the rename, exactly one watch on the status file remains.
    EXPECT_EQ(platform.fileWatcher.watcherCount(statusFile), 1);
}

TEST_F(ExtensionInstallerTest, AHalfWrittenOrMalformedFileKeepsTheLastValuesAndOddValuesCountAsFalse) {
    write(R"({"installed": true, "connected": true})");
    start();
    // Every successful read reaches the callback, changed or not.
    watcher.setOnChange([this](bool installed, bool connected) { reads.emplace_back(installed, connected); });
    struct Case {
        const char* content;
        bool read;
        bool installed;
        bool connected;
    };
    // Truncated JSON, a non-object and an empty file are not reads, and they keep the previous
    // values. Non-boolean values count as false, a missing key counts as false, and extra keys or
    // another key order are ignored.
    const Case cases[] = {
        {R"({"installed": tr)", false, true, true},
        {"[true, true]", false, true, true},
        {"", false, true, true},
        {R"({"installed": "yes", "connected": 1})", true, false, false},
        {R"({"installed": true})", true, true, false},
        {R"({"connected": true, "installed": true, "version": "1.2"})", true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        reads.clear();
        write(c.content);
        fileEvent();
        EXPECT_EQ(reads.size(), c.read ? 1u : 0u);
        EXPECT_EQ(watcher.isInstalled(), c.installed);
        EXPECT_EQ(watcher.isConnected(), c.connected);
    }
}

TEST(ExtensionInstall, OpensTheStorePageInAChromiumFamilyBrowserOrExplainsThatThereIsNone) {
    const std::string store = ExtensionInstallerService::storePageURL();
    const InstalledApplication firefox{"firefox-esr", "/usr/share/applications/firefox-esr.desktop"};
    const InstalledApplication chrome{"google-chrome", "/usr/share/applications/google-chrome.desktop"};
    const InstalledApplication brave{"brave-browser", "/usr/share/applications/brave-browser.desktop"};
    const InstalledApplication flatpakChromium{"org.chromium.Chromium",
                                               "/var/lib/flatpak/exports/share/applications/org.chromium.Chromium.desktop"};
    using Opened = std::pair<std::string, std::string>;  // URL, application it was opened with
    struct Case {
        const char* name;
        std::optional<InstalledApplication> defaultBrowser;
        std::vector<InstalledApplication> installed;
        std::vector<Opened> opened;
        bool noBrowserIssue;
    };
    // A supported default browser is opened as the default, shown by an empty application.
    // Otherwise the higher-ranked installed supported browser is chosen whatever the install
    // order, as the third case shows with the same two listed the other way round. An application
    // whose desktop file lies outside /usr/share is found too. With none, nothing opens and the
    // no-browser issue is raised.
    const Case cases[] = {
        {"the default browser is Chrome", chrome, {chrome, brave}, {{store, ""}}, false},
        {"default Firefox, Brave installed", firefox, {firefox, brave}, {{store, brave.path}}, false},
        {"Chrome preferred over Brave", firefox, {brave, chrome}, {{store, chrome.path}}, false},
        {"no default, a Flatpak Chromium", std::nullopt, {flatpakChromium}, {{store, flatpakChromium.path}}, false},
        {"no supported browser", firefox, {firefox}, {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NotificationsWorld world;
        NotificationService notifications(NotificationServiceDeps{world.platform.notifications, world.events,
                                                                  world.platform.workspace, world.opener, world.issues,
                                                                  world.console});
        ExtensionPresenceWatcher watcher(world.platform.fileWatcher,
                                         world.platform.paths.appDataDirectory() / "extension_status.json");
        ExtensionInstallerService service(ExtensionInstallerDeps{world.ex, notifications, watcher, world.issues,
                                                                 world.platform.workspace, [] { return "id"; }});
        if (c.defaultBrowser) world.platform.workspace.setDefaultApplication("https://", c.defaultBrowser);
        for (const auto& app : c.installed) world.platform.workspace.installApplication(app);
        // Raises the missing issue first, so the no-browser issue can be seen replacing it.
        service.checkAndNotify();

        service.installExtension();
        std::vector<Opened> opened;
        for (const auto& o : world.platform.workspace.openedURLs()) opened.emplace_back(o.target, o.application);
        EXPECT_EQ(opened, c.opened);
        const auto issues = world.issues.issues().value();
        ASSERT_EQ(issues.size(), 1u) << "the no-browser issue did not replace the missing one";
        EXPECT_EQ(issues[0], c.noBrowserIssue ? ExtensionInstallerService::noBrowserIssue()
                                              : ExtensionInstallerService::missingIssue());
    }
}

TEST(ExtensionInstall, TheIssueButtonInstallsOrSendsToTheBrowserDownload) {
    NotificationsWorld world;
    NotificationService notifications(NotificationServiceDeps{world.platform.notifications, world.events,
                                                              world.platform.workspace, world.opener, world.issues,
                                                              world.console});
    ExtensionPresenceWatcher watcher(world.platform.fileWatcher,
                                     world.platform.paths.appDataDirectory() / "extension_status.json");
    ExtensionInstallerService service(ExtensionInstallerDeps{world.ex, notifications, watcher, world.issues,
                                                             world.platform.workspace, [] { return "id"; }});
    // With no supported browser, the no-browser issue's action opens a browser download page.
    service.handleIssueAction(ExtensionInstallerService::noBrowserIssue());
    EXPECT_EQ(world.openedURLs(), std::vector<std::string>{"https://www.google.com/chrome/"});

    world.platform.workspace.installApplication({"microsoft-edge", "/usr/share/applications/microsoft-edge.desktop"});
    // Once a supported browser is installed, the missing issue's action opens the store page with
    // it.
    service.handleIssueAction(ExtensionInstallerService::missingIssue());
    ASSERT_EQ(world.platform.workspace.openedURLs().size(), 2u);
    EXPECT_EQ(world.platform.workspace.openedURLs()[1].target, ExtensionInstallerService::storePageURL());
    EXPECT_EQ(world.platform.workspace.openedURLs()[1].application, "/usr/share/applications/microsoft-edge.desktop");
}

}  // namespace
}  // namespace fl::test
