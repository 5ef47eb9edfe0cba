#pragma once

#include "agent/agent_types.h"

#include <optional>
#include <string>

namespace fl::ui {

// sRGB components in 0..1.
struct Rgb {
    double r = 0, g = 0, b = 0;
    friend bool operator==(const Rgb&, const Rgb&) = default;
};

// What the agent looks like to the user at one moment.
struct AgentView {
    AgentState state = AgentState::stopped;
    bool authenticated = false;
    bool accessibilityTrusted = true;
    // Running, but scans go out unscanned until the detection engine is back.
    bool degraded = false;
    friend bool operator==(const AgentView&, const AgentView&) = default;
};

enum class StatePanel { none, accessibility, download, modelsUnavailable };

// The dashboard's header and the parts of it that depend on the state.
struct DashboardHeader {
    std::string title;
    std::string subtitle;
    Rgb color;
    StatePanel panel = StatePanel::none;
    bool timelineShown = true;
    friend bool operator==(const DashboardHeader&, const DashboardHeader&) = default;
};

enum class ButtonStyle { stop, warm, green };

struct StartStopButton {
    std::string label;
    bool enabled = true;
    ButtonStyle style = ButtonStyle::green;
    friend bool operator==(const StartStopButton&, const StartStopButton&) = default;
};

DashboardHeader dashboardHeader(const AgentView& view);
// `axOff`: the process is not trusted for accessibility.
StartStopButton startStopButton(AgentState state, bool axOff);
// Whether the button stops (running) or starts (anything else).
bool startStopStops(AgentState state);

// "Version <short>" when both the short version and the build exist, else "Version Unknown".
std::string versionText(const std::optional<std::string>& shortVersion, const std::optional<std::string>& build);
// "<n> event" / "<n> events".
std::string eventCountText(std::size_t count);
// Footer pills.
std::string cpuText(double percent);
std::string memoryText(double megabytes);
Rgb cpuColor(double percent);
Rgb memoryColor(double megabytes);

// "#rrggbb" for QML.
std::string hex(const Rgb& color);

}  // namespace fl::ui
