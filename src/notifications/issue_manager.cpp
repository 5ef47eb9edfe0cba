/*
 * Each change copies the published list, edits the copy and sets it back, so observers receive one
 * whole new vector per change rather than seeing it edited in place.
 */
#include "notifications/issue_manager.h"

#include <algorithm>

namespace fl {

void IssueManager::upsert(const AppIssue& issue) {
    std::vector<AppIssue> list = issues_.value();
    auto same = std::find_if(list.begin(), list.end(), [&](const AppIssue& i) { return i.id == issue.id; });
    if (same != list.end()) {
        *same = issue;
    } else {
        list.push_back(issue);
    }
    issues_.set(std::move(list));
}

void IssueManager::removeAll(const std::string& id) {
    std::vector<AppIssue> list = issues_.value();
    // When no issue has that id, nothing is set, so observers are not notified.
    if (std::erase_if(list, [&](const AppIssue& i) { return i.id == id; }) == 0) return;
    issues_.set(std::move(list));
}

}  // namespace fl
