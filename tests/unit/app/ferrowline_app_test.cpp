#include "app/ferrowline_app.h"
#include "notifications/app_permission_manager.h"
#include "notifications/issue_manager.h"
#include "runtime/virtual_executor.h"
#include "sim/sim_platform.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace fl {
namespace {

// The product's own wiring, on a virtual clock: it builds, restores no session from an empty
// keychain, and a start with no engine in the bundle fails visibly (fatal alert, then the exit)
// instead of pretending to protect.
TEST(FerrowlineAppCreate, BuildsTheProductWorldAndFailsVisiblyWithoutAnEngine) {
    VirtualExecutor ex;
    sim::SimPlatform platform(ex);
    // Nothing listens there: no test reaches a real backend.
    platform.bundle.setInfo("ApiDomainUrl", SettingValue(std::string("http://127.0.0.1:9")));
    // A model is installed, so the start goes on to the engine without a model store.
    std::filesystem::create_directories(platform.paths.appDataDirectory() / "Models");
    std::ofstream(platform.paths.appDataDirectory() / "Models" / "model_info.json")
        << R"({"version": "1.0", "channel": "stable"})";
    CapturingConsole console;
    std::vector<int> exits;
    ProductOptions options;
    options.console = &console;
    options.exitProcess = [&exits](int status) { exits.push_back(status); };
    auto app = FerrowlineApp::create(ex, platform.ports(), std::move(options));
    ex.runUntilIdle();
    AgentService& agent = app->agentService();
    EXPECT_FALSE(agent.isAuthenticated().value());
    // The empty keychain answered "no item", which counts as a working keychain.
    EXPECT_TRUE(agent.keychainPermissionGranted().value());
    EXPECT_EQ(agent.state().value(), AgentState::stopped);

    agent.start();
    ex.runUntilIdle();
    EXPECT_TRUE(console.contains("\u274C [Agent] Could not find dlp_engine binary in App Bundle binaries subdirectory."));
    EXPECT_EQ(agent.state().value(), AgentState::stopped);
    EXPECT_FALSE(agent.isProtectionActive().value());
    // The fatal alert is up; answering "Quit" ends the process.
    ASSERT_EQ(platform.alerts.shown().size(), 1u);
    EXPECT_EQ(platform.alerts.shown()[0].request.title, "Protection Disabled");
    EXPECT_TRUE(platform.alerts.answer(platform.alerts.shown()[0].id, 0));
    ex.runUntilIdle();
    EXPECT_EQ(exits, std::vector<int>{0});
}

TEST(FerrowlineAppCreate, RefusesADesktopThatLacksAPortByName) {
    VirtualExecutor ex;
    sim::SimPlatform platform(ex);
    ProductOptions options;
    Ports ports = platform.ports();
    ports.pasteboard = nullptr;
    try {
        (void)FerrowlineApp::create(ex, ports, std::move(options));
        FAIL() << "a desktop without a pasteboard was accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "the desktop has no pasteboard port");
    }
}

}  // namespace
}  // namespace fl

namespace fl {
namespace {

// Without buttons on the notifications, the revoked permission's "Open Settings" waits in the
// issue list, and goes once the permission is back.
TEST(FerrowlineAppCreate, ARevokedPermissionsChoiceWaitsInTheIssueListUntilThePermissionIsBack) {
    VirtualExecutor ex;
    sim::SimPlatform platform(ex);
    platform.bundle.setInfo("ApiDomainUrl", SettingValue(std::string("http://127.0.0.1:9")));
    platform.notifications.setAuthorizationStatus(NotificationAuthorizationStatus::authorized);
    platform.notifications.setShowsActions(false);
    platform.settings.setValue(std::string(AgentService::HAS_LAUNCHED_BEFORE_KEY), true);
    CapturingConsole console;
    ProductOptions options;
    options.console = &console;
    options.exitProcess = [](int) {};
    auto app = FerrowlineApp::create(ex, platform.ports(), std::move(options));
    app->agentService().startPermissionMonitoring();
    app->permissionMonitor().startPolling(std::chrono::seconds(1));
    ex.runUntilIdle();

    platform.accessibility.setTrusted(false);
    ex.advance(std::chrono::seconds(2));
    const auto issues = app->issueManager().issues().value();
    ASSERT_EQ(issues.size(), 1u);
    EXPECT_EQ(issues[0].title, "Ferrowline Agent Stopped");
    EXPECT_EQ(issues[0].actionLabel, "Open Settings");

    platform.accessibility.setTrusted(true);
    ex.advance(std::chrono::seconds(2));
    EXPECT_TRUE(app->issueManager().issues().value().empty());
}

}  // namespace
}  // namespace fl

namespace fl {
namespace {

// A sign-in link the agent did not ask for leaves a card on the main window whose button starts
// the user's own sign-in; the link that sign-in brings back is used and the card goes.
TEST(FerrowlineAppCreate, AnIgnoredSignInLinkLeavesACardWhoseButtonStartsTheUsersOwnSignIn) {
    VirtualExecutor ex;
    sim::SimPlatform platform(ex);
    platform.bundle.setInfo("ApiDomainUrl", SettingValue(std::string("http://127.0.0.1:9")));
    platform.notifications.setAuthorizationStatus(NotificationAuthorizationStatus::authorized);
    CapturingConsole console;
    ProductOptions options;
    options.console = &console;
    options.exitProcess = [](int) {};
    auto app = FerrowlineApp::create(ex, platform.ports(), std::move(options));
    ex.runUntilIdle();

    app->appDelegate().applicationOpenURLs({"ferrowline://auth?token=planted"});
    ex.runUntilIdle();
    EXPECT_FALSE(app->agentService().isAuthenticated().value());
    EXPECT_TRUE(platform.alerts.shown().empty());
    auto issues = app->issueManager().issues().value();
    ASSERT_EQ(issues.size(), 1u);
    EXPECT_EQ(issues[0], DeepLinkHandler::ignoredLinkIssue());
    ASSERT_FALSE(platform.notifications.added().empty());
    EXPECT_EQ(platform.notifications.added().back().title, DeepLinkHandler::IGNORED_TITLE);

    ASSERT_TRUE(app->handleIssueAction(issues[0]));
    EXPECT_TRUE(app->issueManager().issues().value().empty());
    ASSERT_FALSE(platform.workspace.openedURLs().empty());
    const std::string opened = platform.workspace.openedURLs().back().target;
    ASSERT_NE(opened.find("?state="), std::string::npos) << opened;

    // Another planted link raises the card again; the user's own link clears it.
    app->appDelegate().applicationOpenURLs({"ferrowline://auth?token=planted-again"});
    ex.runUntilIdle();
    EXPECT_EQ(app->issueManager().issues().value().size(), 1u);
    app->appDelegate().applicationOpenURLs(
        {"ferrowline://auth?token=mine&state=" + opened.substr(opened.find("?state=") + 7)});
    ex.runUntilIdle();
    EXPECT_TRUE(app->issueManager().issues().value().empty());
    EXPECT_TRUE(app->agentService().isAuthenticated().value());
    EXPECT_FALSE(app->handleIssueAction(AppIssue{"something.else"}));
}

}  // namespace
}  // namespace fl
