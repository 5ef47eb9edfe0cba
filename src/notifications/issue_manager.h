#pragma once

#include "notifications/app_issue.h"
#include "runtime/observable.h"

#include <string>
#include <vector>

namespace fl {

// The problems the user should know about, in the order they were raised; memory only (a restart
// starts with none). Main executor only.
class IssueManager {
public:
    explicit IssueManager(Executor& main) : issues_(main, {}) {}

    Observable<std::vector<AppIssue>>& issues() { return issues_; }

    // Replaces the first issue with the same id in place, else appends; publishes once.
    void upsert(const AppIssue& issue);
    // Removes every issue with that id; the others keep their order.
    void removeAll(const std::string& id);

private:
    Observable<std::vector<AppIssue>> issues_;
};

}  // namespace fl
