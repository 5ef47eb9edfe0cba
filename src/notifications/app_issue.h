#pragma once

#include <optional>
#include <string>

namespace fl {

enum class AppIssueSeverity { info, warning, error };

// One problem shown in the main window's issue bar (and the tray menu). The owner of an issue
// decides what its button does, from `actionLabel`.
struct AppIssue {
    std::string id{};
    std::optional<std::string> title{};
    std::string message{};
    AppIssueSeverity severity = AppIssueSeverity::info;
    std::optional<std::string> actionLabel{};
    friend bool operator==(const AppIssue&, const AppIssue&) = default;
};

}  // namespace fl
