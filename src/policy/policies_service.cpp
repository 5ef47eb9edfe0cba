#include "policy/policies_service.h"

#include <utility>

namespace fl {

namespace {

PolicyConditionGroup group(std::string dataType, std::string appOperator, std::string app,
                           std::optional<std::string> textContains = std::nullopt) {
    PolicyConditionGroup g;
    g.conditions.push_back({"SensitiveDataType", "Equals", std::move(dataType)});
    g.conditions.push_back({"AppName", std::move(appOperator), std::move(app)});
    if (textContains) g.conditions.push_back({"Text", "Contains", std::move(*textContains)});
    return g;
}

PolicyRule rule(std::string id, std::string name, PolicyAction action, std::vector<PolicyConditionGroup> groups) {
    return PolicyRule{std::move(id), std::move(name), "High", action, std::move(groups)};
}

}  // namespace

PolicyEntity PoliciesService::createDefaultPolicy() {
    PolicyEntity policy;
    policy.id = "001";
    policy.name = "Default Policy";
    policy.description = "Blocks sensitive patterns in terminal and Slack";
    policy.isActive = true;
    policy.isTemplate = false;
    policy.version = 1;
    policy.rules.push_back(rule("terminal-remediate-secrets", "Block/ Remediate Api key & Password in Terminal",
                                PolicyAction::blockRemediate,
                                {group("API_KEY", "Contains", "terminal", "curl"),
                                 group("API_KEY", "Contains", "terminal", "export"),
                                 group("PASSWORD", "Contains", "terminal", "export"),
                                 group("PASSWORD", "Contains", "terminal", "curl"),
                                 group("API_KEY", "Equals", "code", "curl"),
                                 group("API_KEY", "Equals", "code", "export"),
                                 group("API_KEY", "Equals", "cursor", "curl"),
                                 group("API_KEY", "Equals", "cursor", "export")}));
    policy.rules.push_back(rule("terminal-block-secrets", "Block Api key & Password in Terminal", PolicyAction::block,
                                {group("API_KEY", "Contains", "terminal"), group("PASSWORD", "Contains", "terminal"),
                                 group("API_KEY", "Contains", "code"), group("PASSWORD", "Contains", "code"),
                                 group("API_KEY", "Contains", "cursor"), group("PASSWORD", "Contains", "cursor")}));
    policy.rules.push_back(rule("slack-secrets", "Block Api keys & Passwords in Slack", PolicyAction::blockRemediate,
                                {group("API_KEY", "Contains", "slack"), group("PASSWORD", "Contains", "slack")}));
    // The Linux desktop's other chat apps and browsers get Slack's treatment.
    policy.rules.push_back(rule("chat-browser-secrets", "Block Api keys & Passwords in chat apps and browsers",
                                PolicyAction::blockRemediate,
                                {group("API_KEY", "Equals", "chat"), group("PASSWORD", "Equals", "chat"),
                                 group("API_KEY", "Equals", "browser"), group("PASSWORD", "Equals", "browser")}));
    // A monitored app in a group none of the rules above names still gets the secure options.
    policy.rules.push_back(rule("other-app-secrets", "Block Api keys & Passwords in other monitored apps",
                                PolicyAction::blockRemediate,
                                {group("API_KEY", "Equals", "Unknown"), group("PASSWORD", "Equals", "Unknown")}));
    return policy;
}

}  // namespace fl
