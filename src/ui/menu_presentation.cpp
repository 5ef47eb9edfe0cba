/*
 * Derives the tray menu's content from the agent's view and the account flags: the status line and
 * its colour, the ordered rows, the tray icon's name for each animation frame, the two banner
 * messages and the panel's height. Each function only reads its arguments and returns a new value.
 */
#include "ui/menu_presentation.h"

namespace fl::ui {

namespace {

// These are the states in which the agent is not working, and the ones where the tray icon shows a
// missing accessibility permission as the cause.
bool idleState(AgentState s) {
    return s == AgentState::stopped || s == AgentState::accessibilityOff || s == AgentState::downloadingModels ||
           s == AgentState::modelsUnavailable;
}

}  // namespace

MenuStatus menuStatus(const AgentView& view) {
    // Being signed out wins over every agent state. Any state not handled in the switch falls
    // through to the permission check, so a stopped agent without the permission reads
    // "Accessibility off".
    if (!view.authenticated) return {"Logged out", {0.5, 0.5, 0.6}};
    switch (view.state) {
        case AgentState::starting: return {"Initializing\u2026", {1.0, 0.7, 0.2}};
        case AgentState::running:
            if (view.degraded) return {"Degraded: engine restarting", {1.0, 0.7, 0.2}};
            return {"Protected", {0.2, 0.85, 0.5}};
        case AgentState::error: return {"Error", {1.0, 0.35, 0.35}};
        default: break;
    }
    if (view.accessibilityTrusted) return {"Stopped", {0.5, 0.55, 0.65}};
    return {"Accessibility off", {1.0, 0.6, 0.2}};
}

std::vector<MenuRow> menuRows(bool authenticated, bool automaticChecksEnabled, bool canCheckForUpdates) {
    using K = MenuRow::Kind;
    std::vector<MenuRow> rows;
    if (!authenticated) {
        rows.push_back({K::entry, "login", "Login", "Sign in to your account", "", true});
    } else {
        rows.push_back({K::section, "", "TOOLS", "", "", true});
        rows.push_back({K::entry, "share", "Send Secret Securely", "Share sensitive data safely",
                        "Ctrl+Alt+Super+G", true});
        // With automatic checks off there is no update row at all. When a check cannot run now,
        // the row stays but is disabled and reads "Up to date".
        if (automaticChecksEnabled) {
            rows.push_back({K::entry, "updates", "Check for Updates",
                            canCheckForUpdates ? "Look for new versions" : "Up to date", "", canCheckForUpdates});
        }
        rows.push_back({K::section, "", "ACCOUNT", "", "", true});
        rows.push_back({K::entry, "logout", "Logout", "Sign out of Ferrowline", "", true});
    }
    // Open and Quit end the list whether or not the user is signed in.
    rows.push_back({K::entry, "open", "Open Ferrowline", "Launch the main dashboard", "", true});
    rows.push_back({K::entry, "quit", "Quit", "", "", true});
    return rows;
}

std::string trayIconName(const AgentView& view, int animationIndex, int accessibilityAnimationIndex) {
    static const char* const SPINNER[] = {"hourglass", "hourglass.tophalf.fill", "hourglass.bottomhalf.fill"};
    static const char* const ACCESSIBILITY[] = {"exclamationmark.triangle", "exclamationmark.triangle.fill"};
    switch (view.state) {
        case AgentState::running: return "Menu-logo";
        // The double modulo keeps a negative index in range: -1 gives ((-1 % 3) + 3) % 3 = 2, the
        // last frame.
        case AgentState::starting: return SPINNER[((animationIndex % 3) + 3) % 3];
        case AgentState::error: return "exclamationmark.shield";
        default: break;
    }
    // Only the idle states show the warning; a state that is neither handled above nor idle gets
    // the slashed shield, even without the permission.
    if (idleState(view.state) && !view.accessibilityTrusted)
        return ACCESSIBILITY[((accessibilityAnimationIndex % 2) + 2) % 2];
    return "shield.slash.fill";
}

std::optional<std::string> notificationBanner(NotificationAuthorizationStatus status) {
    if (status == NotificationAuthorizationStatus::notDetermined) return "Enable notifications";
    if (status == NotificationAuthorizationStatus::denied) return "Enable notifications in Settings";
    return std::nullopt;
}

std::optional<std::string> keychainBanner(bool keychainPermissionGranted, const std::optional<std::string>& sessionToken) {
    // There is no banner when the keychain took the session, or when there is no non-empty token
    // to lose.
    if (keychainPermissionGranted || !sessionToken || sessionToken->empty()) return std::nullopt;
    return "Session expires on quit \u2014 grant keychain";
}

int menuPanelHeight(bool authenticated, bool automaticChecksEnabled) {
    if (!authenticated) return 230;
    // The update row adds 40 points: 350 with it, 310 without.
    return automaticChecksEnabled ? 350 : 310;
}

}  // namespace fl::ui
