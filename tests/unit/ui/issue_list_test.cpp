#include "ui/issue_list.h"

#include "notifications/extension_installer_service.h"
#include "notifications/issue_manager.h"
#include "notifications/notification_service.h"
#include "runtime/virtual_executor.h"
#include "sim/sim_platform.h"

#include <gtest/gtest.h>

namespace fl::ui {
namespace {

class NoEvents : public AppEvents {
public:
    void post(std::string_view name, const nlohmann::json&) override { posted.emplace_back(name); }
    Subscription subscribe(std::string_view, Handler) override { return Subscription(); }
    std::vector<std::string> posted;
};

TEST(IssueList, CardsCarryTheSeveritySymbolAndAButtonOnlyWithALabel) {
    const std::vector<AppIssue> issues = {
        {"a", std::nullopt, "note", AppIssueSeverity::info, std::nullopt},
        {"b", std::string("Chrome Extension Required"), "Required.", AppIssueSeverity::warning, std::string("Install")},
        {"c", std::nullopt, "No browser.", AppIssueSeverity::error, std::string("Get Chrome")},
    };
    const auto cards = issueCards(issues);
    ASSERT_EQ(cards.size(), 3u);
    EXPECT_EQ(cards[0].symbol, "info.circle.fill");
    EXPECT_EQ(cards[1].symbol, "exclamationmark.triangle.fill");
    EXPECT_EQ(cards[2].symbol, "xmark.octagon.fill");
    EXPECT_FALSE(cards[0].actionLabel);
    EXPECT_EQ(cards[1].title, "Chrome Extension Required");
    EXPECT_EQ(cards[2].actionLabel, "Get Chrome");
    EXPECT_NE(cards[0].color, cards[1].color);
    EXPECT_NE(cards[1].color, cards[2].color);

    EXPECT_EQ(issueMenuText(issues[0]), "note");
    EXPECT_EQ(issueMenuText(issues[1]), "Chrome Extension Required \u2014 Install");
    EXPECT_EQ(issueMenuText(issues[2]), "No browser. \u2014 Get Chrome");
}

TEST(IssueList, EachButtonReachesTheOwnerOfItsIssue) {
    VirtualExecutor ex;
    sim::SimPlatform platform(ex);
    CapturingConsole console;
    NoEvents events;
    IssueManager issues(ex);
    SettingsOpener opener(&platform.settingsPanes, platform.workspace, "http://127.0.0.1:8787");
    NotificationService notifications(
        NotificationServiceDeps{platform.notifications, events, platform.workspace, opener, issues, console});
    ExtensionPresenceWatcher watcher(platform.fileWatcher, platform.paths.appDataDirectory() / "extension_status.json");
    ExtensionInstallerService extension(
        ExtensionInstallerDeps{ex, notifications, watcher, issues, platform.workspace, [] { return "id"; }});
    IssueActions actions(extension, notifications, console);

    actions.trigger(ExtensionInstallerService::noBrowserIssue());
    ASSERT_EQ(platform.workspace.openedURLs().size(), 1u);
    EXPECT_EQ(platform.workspace.openedURLs()[0].target, "https://www.google.com/chrome/");

    actions.trigger(AppIssue{"ferrowline.notification_choice.model_update", std::nullopt, "ready",
                             AppIssueSeverity::warning, std::string("Apply Now")});
    EXPECT_EQ(events.posted, std::vector<std::string>{"applyPendingModelUpdate"});

    actions.trigger(AppIssue{"something.else", std::nullopt, "x", AppIssueSeverity::info, std::string("Do")});
    EXPECT_EQ(console.lines(), std::vector<std::string>{"Handling issue something.else"});
}

}  // namespace
}  // namespace fl::ui
