#include "ui/menu_presentation.h"

#include <gtest/gtest.h>

namespace fl::ui {
namespace {

std::vector<std::string> labels(const std::vector<MenuRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.label);
    return out;
}

TEST(MenuStatus, TextAndColourPerState) {
    EXPECT_EQ(menuStatus({AgentState::running, false, true}).text, "Logged out");
    EXPECT_EQ(menuStatus({AgentState::starting, true, true}), (MenuStatus{"Initializing\u2026", {1.0, 0.7, 0.2}}));
    EXPECT_EQ(menuStatus({AgentState::running, true, false}), (MenuStatus{"Protected", {0.2, 0.85, 0.5}}));
    EXPECT_EQ(menuStatus({AgentState::running, true, true, true}),
              (MenuStatus{"Degraded: engine restarting", {1.0, 0.7, 0.2}}));
    EXPECT_EQ(menuStatus({AgentState::error, true, true}), (MenuStatus{"Error", {1.0, 0.35, 0.35}}));
    for (AgentState s : {AgentState::stopped, AgentState::accessibilityOff, AgentState::downloadingModels,
                         AgentState::modelsUnavailable}) {
        EXPECT_EQ(menuStatus({s, true, true}), (MenuStatus{"Stopped", {0.5, 0.55, 0.65}}));
        EXPECT_EQ(menuStatus({s, true, false}), (MenuStatus{"Accessibility off", {1.0, 0.6, 0.2}}));
    }
}

TEST(MenuRows, SignedOutOffersOnlyLoginOpenAndQuit) {
    EXPECT_EQ(labels(menuRows(false, true, true)), (std::vector<std::string>{"Login", "Open Ferrowline", "Quit"}));
    EXPECT_EQ(menuPanelHeight(false, true), 230);
}

TEST(MenuRows, SignedInWithAndWithoutUpdateChecks) {
    const auto rows = menuRows(true, true, false);
    EXPECT_EQ(labels(rows), (std::vector<std::string>{"TOOLS", "Send Secret Securely", "Check for Updates", "ACCOUNT",
                                                      "Logout", "Open Ferrowline", "Quit"}));
    EXPECT_EQ(rows[1].shortcut, "Ctrl+Alt+Super+G");
    EXPECT_EQ(rows[2].description, "Up to date");
    EXPECT_FALSE(rows[2].enabled);
    const auto checkable = menuRows(true, true, true);
    EXPECT_EQ(checkable[2].description, "Look for new versions");
    EXPECT_TRUE(checkable[2].enabled);
    EXPECT_EQ(labels(menuRows(true, false, true)),
              (std::vector<std::string>{"TOOLS", "Send Secret Securely", "ACCOUNT", "Logout", "Open Ferrowline", "Quit"}));
    EXPECT_EQ(menuPanelHeight(true, true), 350);
    EXPECT_EQ(menuPanelHeight(true, false), 310);
}

TEST(MenuBanners, NotificationBannerOnlyWhileNotAllowed) {
    EXPECT_EQ(notificationBanner(NotificationAuthorizationStatus::notDetermined), "Enable notifications");
    EXPECT_EQ(notificationBanner(NotificationAuthorizationStatus::denied), "Enable notifications in Settings");
    EXPECT_EQ(notificationBanner(NotificationAuthorizationStatus::authorized), std::nullopt);
    EXPECT_EQ(notificationBanner(NotificationAuthorizationStatus::provisional), std::nullopt);
}

TEST(MenuBanners, KeychainBannerOnlyForASessionKeptInMemory) {
    EXPECT_EQ(keychainBanner(false, std::string("token")), "Session expires on quit \u2014 grant keychain");
    EXPECT_EQ(keychainBanner(true, std::string("token")), std::nullopt);
    EXPECT_EQ(keychainBanner(false, std::string()), std::nullopt);
    EXPECT_EQ(keychainBanner(false, std::nullopt), std::nullopt);
}

TEST(TrayIcon, PicturePerStateAndAnimationFrame) {
    EXPECT_EQ(trayIconName({AgentState::running, true, true}, 2, 1), "Menu-logo");
    EXPECT_EQ(trayIconName({AgentState::starting, true, true}, 0, 0), "hourglass");
    EXPECT_EQ(trayIconName({AgentState::starting, true, true}, 1, 0), "hourglass.tophalf.fill");
    EXPECT_EQ(trayIconName({AgentState::starting, true, true}, 2, 0), "hourglass.bottomhalf.fill");
    EXPECT_EQ(trayIconName({AgentState::error, true, false}, 0, 0), "exclamationmark.shield");
    EXPECT_EQ(trayIconName({AgentState::modelsUnavailable, true, true}, 0, 0), "shield.slash.fill");
    EXPECT_EQ(trayIconName({AgentState::stopped, true, false}, 0, 0), "exclamationmark.triangle");
    EXPECT_EQ(trayIconName({AgentState::downloadingModels, true, false}, 0, 1), "exclamationmark.triangle.fill");
}

}  // namespace
}  // namespace fl::ui
