#pragma once

#include "notifications/app_issue.h"
#include "runtime/console.h"
#include "ui/agent_presentation.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace fl {
class ExtensionInstallerService;
class NotificationService;
}  // namespace fl

namespace fl::ui {

// One card of the main window's issue bar.
struct IssueCard {
    std::string id;
    // The severity's symbol: "info.circle.fill", "exclamationmark.triangle.fill", "xmark.octagon.fill".
    std::string symbol;
    Rgb color;
    std::optional<std::string> title;
    std::string message;
    // No button without a label.
    std::optional<std::string> actionLabel;
    friend bool operator==(const IssueCard&, const IssueCard&) = default;
};

IssueCard issueCard(const AppIssue& issue);
std::vector<IssueCard> issueCards(const std::vector<AppIssue>& issues);

// The tray menu's entry for an issue: its title (else its message), and the button's label.
std::string issueMenuText(const AppIssue& issue);

// What an issue's button does, from the main window or the tray menu: the browser-extension
// issue goes to the extension installer, a notification's choice to the notification service;
// any other issue is only named on the console.
class IssueActions {
public:
    // `others`: the application's own issues; true when it handled the one given.
    IssueActions(ExtensionInstallerService& extension, NotificationService& notifications, Console& console,
                 std::function<bool(const AppIssue&)> others = {})
        : extension_(extension), notifications_(notifications), console_(console), others_(std::move(others)) {}
    void trigger(const AppIssue& issue);

private:
    ExtensionInstallerService& extension_;
    NotificationService& notifications_;
    Console& console_;
    std::function<bool(const AppIssue&)> others_;
};

}  // namespace fl::ui
