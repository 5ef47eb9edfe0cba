/*
 * Turns app issues into the issue bar's cards and the tray menu's text, and routes an issue's
 * button press. The severity picks a card's symbol and colour. trigger tries the extension
 * installer, then the notification service, then the application's own handler, and prints a
 * console line when none of them took the issue.
 */
#include "ui/issue_list.h"

#include "notifications/extension_installer_service.h"
#include "notifications/notification_service.h"

namespace fl::ui {

IssueCard issueCard(const AppIssue& issue) {
    // The symbol and colour start empty and are filled in by the severity switch; a value that
    // matches no case leaves them empty.
    IssueCard card{issue.id, "", {}, issue.title, issue.message, issue.actionLabel};
    switch (issue.severity) {
        case AppIssueSeverity::info:
            card.symbol = "info.circle.fill";
            card.color = Rgb{0.35, 0.6, 1.0};
            break;
        case AppIssueSeverity::warning:
            card.symbol = "exclamationmark.triangle.fill";
            card.color = Rgb{1.0, 0.62, 0.2};
            break;
        case AppIssueSeverity::error:
            card.symbol = "xmark.octagon.fill";
            card.color = Rgb{0.95, 0.3, 0.3};
            break;
    }
    return card;
}

std::vector<IssueCard> issueCards(const std::vector<AppIssue>& issues) {
    std::vector<IssueCard> cards;
    cards.reserve(issues.size());
    for (const auto& issue : issues) cards.push_back(issueCard(issue));
    return cards;
}

std::string issueMenuText(const AppIssue& issue) {
    std::string text = issue.title.value_or(issue.message);
    if (issue.actionLabel) text += " \u2014 " + *issue.actionLabel;
    return text;
}

void IssueActions::trigger(const AppIssue& issue) {
    // The extension issue is matched by id and ends here, whatever the installer does; the other
    // issues stop at the first handler that returns true.
    if (issue.id == ExtensionInstallerService::ISSUE_ID) {
        extension_.handleIssueAction(issue);
        return;
    }
    if (notifications_.handleIssueAction(issue)) return;
    if (others_ && others_(issue)) return;
    console_.print("Handling issue " + issue.id);
}

}  // namespace fl::ui
