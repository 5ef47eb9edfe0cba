/*
 * Checks what a first start does when the target service has no cache and its refresh fails,
 * depending only on whether the service reports it is still awaiting the backend. Awaiting the
 * backend keeps the agent running on the single built-in policy with its configuration loops
 * started. A backend that answered without leaving anything active ends in a stopped agent with
 * one fatal reason.
 */
#include "agent_world.h"

#include <gmock/gmock.h>

namespace fl::testing {
namespace {

TEST(AgentConfiguration, AnUnreachableBackendOnAFirstRunKeepsProtectionOnTheBuiltInPolicy) {
    AgentWorld w;
    w.targetService.cacheThrows = true;  // no cache yet
    w.targetService.refreshThrows = true;
    // This flag alone separates the two tests: true here, false in the next one.
    w.targetService.awaitingBackend = true;
    w.make();
    w.agent->start();
    w.ex.runUntilIdle();

    EXPECT_EQ(w.state(), AgentState::running);
    EXPECT_TRUE(w.agent->isProtectionActive().value());
    EXPECT_TRUE(w.restart.fatalReasons.empty());
    EXPECT_FALSE(w.console.contains(
        "\U0001F6A8 [Agent] CRITICAL CRASH: Security database failed to initialize. Stopping Service."));
    EXPECT_TRUE(w.console.contains("\u23F3 [Agent] No monitored applications yet: the backend is out of reach. "
                                   "Running on the built-in policy until it answers."));
    ASSERT_EQ(w.policyManager.policies().size(), 1u);
    // The loops that bring the configuration run.
    EXPECT_TRUE(w.journal.has("statusSync.start"));
    EXPECT_TRUE(w.journal.has("rules.start"));
    // "targets.invalidate" belongs to the stop sequence, so its absence shows that no stop ran.
    EXPECT_FALSE(w.journal.has("targets.invalidate"));
}

TEST(AgentConfiguration, ABackendThatAnswersWithoutApplicationsIsStillAFatalStop) {
    AgentWorld w;
    w.targetService.cacheThrows = true;
    w.targetService.refreshThrows = true;
    w.targetService.awaitingBackend = false;
    w.make();
    w.agent->start();
    w.ex.runUntilIdle();
    EXPECT_EQ(w.state(), AgentState::stopped);
    EXPECT_EQ(w.restart.fatalReasons.size(), 1u);
}

}  // namespace
}  // namespace fl::testing
