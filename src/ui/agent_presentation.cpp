/*
 * Maps the agent's state to what the dashboard shows: the header's text, color and panel, the
 * start/stop button, and the footer's version, event-count, CPU and memory strings with their
 * colors. Every function takes values and returns a new struct or string. Colors stay as 0..1
 * components until hex() turns them into strings.
 */
#include "ui/agent_presentation.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace fl::ui {

namespace {

constexpr Rgb SIGNED_OUT{0.45, 0.48, 0.58};
constexpr Rgb OFF_TRUSTED{0.45, 0.52, 0.65};
constexpr Rgb OFF_UNTRUSTED{1.0, 0.6, 0.2};
constexpr Rgb WARM{1.0, 0.7, 0.2};
constexpr Rgb RUNNING{0.2, 0.85, 0.5};
constexpr Rgb FAILED{1.0, 0.35, 0.35};

constexpr Rgb LOW{0.2, 0.8, 0.45};
constexpr Rgb MEDIUM{1.0, 0.68, 0.18};
constexpr Rgb HIGH{1.0, 0.32, 0.32};

// Longer output than the 64-byte buffer is truncated by snprintf.
std::string format(const char* pattern, double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, pattern, value);
    return buffer;
}

}  // namespace

DashboardHeader dashboardHeader(const AgentView& view) {
    const bool trusted = view.accessibilityTrusted;
    DashboardHeader h;
    switch (view.state) {
        case AgentState::stopped:
        case AgentState::accessibilityOff:
            if (trusted) {
                h.title = "Protection is off";
                h.subtitle = "Click Start to resume monitoring.";
            } else {
                h.title = "Accessibility Off";
                h.subtitle = "Required to start monitoring";
            }
            h.color = trusted ? OFF_TRUSTED : OFF_UNTRUSTED;
            // Only a trusted stop shows no panel; accessibilityOff shows the accessibility panel
            // even when trusted.
            h.panel = (view.state == AgentState::stopped && trusted) ? StatePanel::none : StatePanel::accessibility;
            // The timeline stays visible for stopped but not for accessibilityOff.
            h.timelineShown = view.state == AgentState::stopped;
            break;
        case AgentState::downloadingModels:
            h = {"Downloading Models", "This won\u2019t take long \u2014 please wait.", WARM, StatePanel::download, false};
            break;
        case AgentState::modelsUnavailable:
            h = {"Models Unavailable", "Automatic download failed. Retry below.", FAILED, StatePanel::modelsUnavailable,
                 false};
            break;
        case AgentState::starting:
            h = {"Starting up\u2026", "Initializing protection services.", WARM, StatePanel::none, true};
            break;
        case AgentState::running:
            h = view.degraded ? DashboardHeader{"Protection degraded",
                                                "The detection engine is restarting; messages are not scanned.", WARM,
                                                StatePanel::none, true}
                              : DashboardHeader{"You are protected", "Ferrowline is actively monitoring.", RUNNING,
                                                StatePanel::none, true};
            break;
        case AgentState::error:
            h = {"Something went wrong", "An error occurred. Try restarting.", FAILED, StatePanel::none, false};
            break;
    }
    // Being signed out overrides the color only; title, subtitle and panel keep the state's
    // values.
    if (!view.authenticated) h.color = SIGNED_OUT;
    return h;
}

StartStopButton startStopButton(AgentState state, bool axOff) {
    StartStopButton b;
    switch (state) {
        case AgentState::running:
            b.label = "Stop";
            b.style = ButtonStyle::stop;
            break;
        case AgentState::downloadingModels:
            b.label = "Pending";
            b.style = ButtonStyle::warm;
            break;
        case AgentState::starting:
            b.label = "Starting";
            b.style = ButtonStyle::warm;
            break;
        default:
            b.label = "Start";
            b.style = ButtonStyle::green;
            break;
    }
    // Disabled whenever accessibility is off, whatever the state, and also while starting or
    // downloading.
    b.enabled = !axOff && state != AgentState::starting && state != AgentState::downloadingModels;
    return b;
}

bool startStopStops(AgentState state) { return state == AgentState::running; }

std::string versionText(const std::optional<std::string>& shortVersion, const std::optional<std::string>& build) {
    // The build must exist but is never shown, so a short version alone gives "Version Unknown".
    if (shortVersion && build) return "Version " + *shortVersion;
    return "Version Unknown";
}

std::string eventCountText(std::size_t count) {
    // Only exactly one is singular, so 0 gives "0 events".
    return std::to_string(count) + " event" + (count == 1 ? "" : "s");
}

std::string cpuText(double percent) { return format("%.1f%%", percent); }

std::string memoryText(double megabytes) {
    // 1536 MB gives 1.5GB; below 1024 the value rounds to whole MB, so 99.6 gives 100MB.
    if (megabytes >= 1024) return format("%.1fGB", megabytes / 1024);
    return format("%.0fMB", megabytes);
}

// Each threshold belongs to the higher band: exactly 30% is MEDIUM and exactly 70% HIGH; memory
// switches at 100 and 250 MB.
Rgb cpuColor(double percent) { return percent < 30 ? LOW : percent < 70 ? MEDIUM : HIGH; }
Rgb memoryColor(double megabytes) { return megabytes < 100 ? LOW : megabytes < 250 ? MEDIUM : HIGH; }

std::string hex(const Rgb& color) {
    // Clamping before scaling keeps each channel within two hex digits; 0.5 gives 127.5, rounded
    // to 128, written as 80.
    auto channel = [](double v) { return static_cast<int>(std::lround(std::clamp(v, 0.0, 1.0) * 255)); };
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "#%02x%02x%02x", channel(color.r), channel(color.g), channel(color.b));
    return buffer;
}

}  // namespace fl::ui
