#pragma once

#include "agent_fakes.h"
#include "sim/sim_platform.h"
#include "runtime/virtual_executor.h"

#include <gtest/gtest.h>

namespace fl::testing {

inline sim::AppSpec app(std::string name, bool hasName = true) {
    sim::AppSpec spec;
    spec.name = std::move(name);
    spec.hasName = hasName;
    return spec;
}

inline constexpr const char* TEST_LOGIN_URL = "http://127.0.0.1:8787/api/auth/login";

// One agent on the virtual desktop with every collaborator faked. The agent is built by
// `make()`, after the test has set its knobs (construction already restores a session).
struct AgentWorld {
    VirtualExecutor ex;
    // Where the accessibility wake-up goes; a separate clock shows it leaves the main executor.
    VirtualExecutor background;
    sim::SimPlatform sim{ex};
    CapturingConsole console;
    Journal journal;
    TargetManager targets{console};
    PolicyManager policyManager{targets, console};
    FakeRunFactory runs{journal};
    FakeEngine engine{journal};
    FakeModelChecker checker{journal, ex};
    FakeStatusSync statusSync{journal};
    FakeSyncLoop rules{journal, "rules"};
    FakeSyncLoop allowList{journal, "allowList"};
    FakePolicies policies{journal};
    FakeTargets targetService{journal};
    FakeExtension extension{journal};
    FakeSession session{journal};
    FakeTokenStore tokens;
    FakePermissions permissions{ex};
    FakeNotifications notifications;
    FakeAxWaker waker;
    FakeBackend backend;
    FakeRestartPolicy restart{journal};
    FakeEvents events;
    std::shared_ptr<AgentService> agent;
    std::vector<AgentState> states;
    Subscription stateWatch;

    // Winds the agent down and lets its tasks finish, so no coroutine frame outlives the test.
    ~AgentWorld() {
        if (!agent) return;
        stateWatch.reset();
        agent->stop(StopKind::normal);
        ex.runUntilIdle();
        background.runUntilIdle();
        agent.reset();
        ex.runUntilIdle();
    }

    AgentService& make() {
        agent = AgentService::create(AgentServiceDeps{
            ex, background, console, sim.accessibility, sim.workspace, sim.settings, sim.managedSettings,
            sim.alerts, sim.notifications, events, targets, policyManager, runs, engine, checker, statusSync,
            rules, allowList, policies, targetService, extension, session, tokens, permissions, notifications,
            waker, backend, restart, TEST_LOGIN_URL});
        stateWatch = agent->state().subscribe([this](const AgentState& s) { states.push_back(s); });
        ex.runUntilIdle();
        return *agent;
    }

    AgentState state() const { return agent->state().value(); }

    // A full start on a trusted desktop, settled; the journal and console start empty afterwards.
    void startRunning() {
        agent->start();
        ex.runUntilIdle();
        ASSERT_EQ(state(), AgentState::running);
        journal.clear();
        console.clear();
        states.clear();
    }

    std::vector<std::string> lines() const { return console.lines(); }
};

}  // namespace fl::testing
