#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace fl {

enum class AlertStyle { informational, warning, critical };

// modal: the user answers before anything else of this app; sheet: attached to the main window
// (or a new one), the rest of the app goes on.
enum class AlertPresentation { modal, sheet };

// Title, message and accessory text are plain text: shown as they are, never as markup.
struct AlertRequest {
    AlertStyle style = AlertStyle::informational;
    std::string title{};
    std::string message{};
    std::vector<std::string> buttons{};  // left to right in reading order; the first is the default
    AlertPresentation presentation = AlertPresentation::modal;
    // A small line under the message (a countdown, for example); updatable while shown.
    std::optional<std::string> accessoryText{};
};

using AlertId = std::uint64_t;

// The index of the chosen button, or of the answer given with `close`.
struct AlertAnswer {
    int button = 0;
    friend bool operator==(const AlertAnswer&, const AlertAnswer&) = default;
};

// Alerts shown by the application itself. Timers that change or end an alert are the caller's;
// the port only shows, updates and closes.
class Alerts {
public:
    virtual ~Alerts() = default;

    // `onAnswer` runs once, on the main executor, when a button is chosen or `close` is called.
    virtual AlertId show(const AlertRequest& request, std::function<void(AlertAnswer)> onAnswer) = 0;
    virtual void setAccessoryText(AlertId alert, const std::string& text) = 0;
    // Ends the alert as if `answer` had been chosen. Does nothing once it has been answered.
    virtual void close(AlertId alert, AlertAnswer answer) = 0;
};

}  // namespace fl
