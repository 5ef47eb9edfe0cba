/*
 * Tests IssueManager's list of app issues on a VirtualExecutor. Each test upserts or removes
 * issues by id, then runs the executor until idle so that queued publications reach a subscriber.
 * It then checks the stored list and how many times it was published.
 */
#include "notifications/issue_manager.h"
#include "runtime/virtual_executor.h"

#include <gtest/gtest.h>

namespace fl {
namespace {

// Builds a warning-severity issue from an id and a message, with both optional fields empty, so
// two calls with the same arguments compare equal.
AppIssue issue(std::string id, std::string message) {
    return AppIssue{std::move(id), std::nullopt, std::move(message), AppIssueSeverity::warning, std::nullopt};
}

TEST(IssueManager, UpsertReplacesInPlaceAppendsNewIdsAndPublishesOncePerCall) {
    VirtualExecutor ex;
    IssueManager issues(ex);
    std::vector<std::vector<AppIssue>> published;
    auto watch = issues.issues().subscribe([&](const std::vector<AppIssue>& list) { published.push_back(list); });
    // Subscribing delivers the current list once the executor runs. Clearing it afterwards leaves
    // only publications caused by the three upserts below.
    ex.runUntilIdle();
    published.clear();

    issues.upsert(issue("a", "first"));
    issues.upsert(issue("b", "second"));
    issues.upsert(issue("a", "replaced"));
    ex.runUntilIdle();
    const std::vector<AppIssue> expected = {issue("a", "replaced"), issue("b", "second")};
    EXPECT_EQ(issues.issues().value(), expected);
    // The upsert that replaced "a" at its old place still published, so three calls give three
    // publications.
    EXPECT_EQ(published.size(), 3u);
}

TEST(IssueManager, RemoveAllDropsEveryEntryOfAnIdKeepsTheOrderAndIgnoresUnknownIds) {
    VirtualExecutor ex;
    IssueManager issues(ex);
    issues.upsert(issue("a", "1"));
    issues.upsert(issue("b", "2"));
    issues.upsert(issue("c", "3"));
    int publications = 0;
    auto watch = issues.issues().subscribe([&](const std::vector<AppIssue>&) { ++publications; });
    ex.runUntilIdle();

    issues.removeAll("missing");
    ex.runUntilIdle();
    // The single publication is the one delivered on subscribing. Removing an id that is not
    // present publishes nothing.
    EXPECT_EQ(publications, 1) << "removing nothing published a change";

    issues.removeAll("b");
    // No executor run after removeAll: the stored list is already updated when the call returns,
    // even if subscribers have not yet been told.
    const std::vector<AppIssue> expected = {issue("a", "1"), issue("c", "3")};
    EXPECT_EQ(issues.issues().value(), expected);
}

}  // namespace
}  // namespace fl
