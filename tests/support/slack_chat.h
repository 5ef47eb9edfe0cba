#pragma once

// What several pipeline tests share: a "Slack" chat app the registry monitors (its text area and
// Send button), the policy that blocks keys and passwords there, and recorders for what leaves
// the pipeline (prompts, incidents).

#include "accessibility/target_manager.h"
#include "decision/new_incident_processing.h"
#include "decision/prompt_presenter.h"
#include "policy/policy_manager.h"
#include "policy/policy_model.h"
#include "sim/fixtures.h"

#include <cstddef>
#include <vector>

namespace fl::test_support {

// The built-in policy's Slack rule: API keys and passwords in an app whose name contains "slack".
inline PolicyEntity slackPolicy() {
    PolicyEntity p;
    p.id = "001";
    p.name = "Default Policy";
    p.description = "Blocks sensitive patterns in terminal and Slack";
    p.isActive = true;
    p.version = 1;
    PolicyRule slack;
    slack.id = "slack-secrets";
    slack.name = "Block Api keys & Passwords in Slack";
    slack.severity = "High";
    slack.action = PolicyAction::blockRemediate;
    for (const char* label : {"API_KEY", "PASSWORD"}) {
        slack.conditions.push_back(PolicyConditionGroup{
            {PolicyCondition{"SensitiveDataType", "Equals", label}, PolicyCondition{"AppName", "Contains", "slack"}}});
    }
    p.rules = {slack};
    return p;
}

// Slack's chat field (a text area) and its Send button, as the backend would describe them.
inline MonitoredApp slackTargets() {
    const UITarget input{"in", TargetType::input, {UISelector{SelectorType::role, MatchOperator::equals, "AXTextArea"}}};
    const UITarget submit{"send", TargetType::submit, {UISelector{SelectorType::name, MatchOperator::equals, "Send"}}};
    return MonitoredApp{"slack", "slack", true, {input, submit}, std::nullopt};
}

// A "Slack" chat window on the desktop, monitored and active, with the Slack policy in force.
inline sim::ChatApp addMonitoredSlack(sim::SimDesktop& desktop, TargetManager& targets, PolicyManager& policies) {
    sim::ChatAppOptions options;
    options.name = "Slack";
    options.bundleIdentifier = "com.example.slack";
    sim::ChatApp chat = sim::addChatApp(desktop, options);
    targets.updateConfigs({slackTargets()});
    targets.setActiveApp("slack", chat.pid);
    policies.updatePolicies({slackPolicy()});
    return chat;
}

// Keeps every prompt; the test answers them.
class ScriptedPrompts : public PromptPresenter {
public:
    struct Shown {
        ViolationContext context;
        PromptSelection onSelection;
    };
    std::vector<Shown> shown;
    int dismissed = 0;
    int raised = 0;
    int closed = 0;
    // Whether the latest prompt is on show (not dismissed, closed or hidden by the test).
    bool onShow = false;

    void showPrompt(ViolationContext context, PromptSelection onSelection) override {
        shown.push_back({std::move(context), std::move(onSelection)});
        onShow = true;
    }
    bool raisePrompt() override {
        if (onShow) ++raised;
        return onShow;
    }
    void closePrompt() override {
        if (onShow) ++closed;
        onShow = false;
    }
    void answer(const UserAction& action, std::size_t index = 0) {
        shown.at(index).onSelection(action, [this] {
            ++dismissed;
            onShow = false;
        });
    }
};

class RecordingIncidents : public NewIncidentProcessing {
public:
    std::vector<Incident> received;
    Task<void> processNewIncident(Incident incident) override {
        received.push_back(std::move(incident));
        co_return;
    }
};

}  // namespace fl::test_support
