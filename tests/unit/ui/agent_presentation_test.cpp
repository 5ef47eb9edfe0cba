#include "ui/agent_presentation.h"

#include <gtest/gtest.h>

namespace fl::ui {
namespace {

struct HeaderCase {
    AgentState state;
    bool trusted;
    const char* title;
    const char* subtitle;
    StatePanel panel;
    bool timeline;
    Rgb color;
};

TEST(DashboardHeader, EveryStateHasItsTextsPanelAndColour) {
    const HeaderCase cases[] = {
        {AgentState::stopped, true, "Protection is off", "Click Start to resume monitoring.", StatePanel::none, true,
         {0.45, 0.52, 0.65}},
        {AgentState::stopped, false, "Accessibility Off", "Required to start monitoring", StatePanel::accessibility,
         true, {1.0, 0.6, 0.2}},
        {AgentState::accessibilityOff, true, "Protection is off", "Click Start to resume monitoring.",
         StatePanel::accessibility, false, {0.45, 0.52, 0.65}},
        {AgentState::accessibilityOff, false, "Accessibility Off", "Required to start monitoring",
         StatePanel::accessibility, false, {1.0, 0.6, 0.2}},
        {AgentState::downloadingModels, true, "Downloading Models", "This won\u2019t take long \u2014 please wait.",
         StatePanel::download, false, {1.0, 0.7, 0.2}},
        {AgentState::modelsUnavailable, true, "Models Unavailable", "Automatic download failed. Retry below.",
         StatePanel::modelsUnavailable, false, {1.0, 0.35, 0.35}},
        {AgentState::starting, true, "Starting up\u2026", "Initializing protection services.", StatePanel::none, true,
         {1.0, 0.7, 0.2}},
        {AgentState::running, true, "You are protected", "Ferrowline is actively monitoring.", StatePanel::none, true,
         {0.2, 0.85, 0.5}},
        {AgentState::error, true, "Something went wrong", "An error occurred. Try restarting.", StatePanel::none, false,
         {1.0, 0.35, 0.35}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(agentStateName(c.state)) + (c.trusted ? " trusted" : " untrusted"));
        const auto h = dashboardHeader({c.state, true, c.trusted});
        EXPECT_EQ(h.title, c.title);
        EXPECT_EQ(h.subtitle, c.subtitle);
        EXPECT_EQ(h.panel, c.panel);
        EXPECT_EQ(h.timelineShown, c.timeline);
        EXPECT_EQ(h.color, c.color);
        // Signed out, the same state is drawn in the signed-out grey.
        EXPECT_EQ(dashboardHeader({c.state, false, c.trusted}).color, (Rgb{0.45, 0.48, 0.58}));
    }
    // Running without its engine is not shown as protected.
    const auto degraded = dashboardHeader({AgentState::running, true, true, true});
    EXPECT_EQ(degraded.title, "Protection degraded");
    EXPECT_EQ(degraded.color, (Rgb{1.0, 0.7, 0.2}));
}

TEST(StartStopButton, LabelsAndWhenItCanBePressed) {
    EXPECT_EQ(startStopButton(AgentState::running, false), (StartStopButton{"Stop", true, ButtonStyle::stop}));
    EXPECT_EQ(startStopButton(AgentState::starting, false), (StartStopButton{"Starting", false, ButtonStyle::warm}));
    EXPECT_EQ(startStopButton(AgentState::downloadingModels, false),
              (StartStopButton{"Pending", false, ButtonStyle::warm}));
    EXPECT_EQ(startStopButton(AgentState::stopped, false), (StartStopButton{"Start", true, ButtonStyle::green}));
    EXPECT_EQ(startStopButton(AgentState::error, false), (StartStopButton{"Start", true, ButtonStyle::green}));
    // Without accessibility trust nothing can be started, nor stopped.
    EXPECT_FALSE(startStopButton(AgentState::stopped, true).enabled);
    EXPECT_FALSE(startStopButton(AgentState::running, true).enabled);
    EXPECT_TRUE(startStopStops(AgentState::running));
    EXPECT_FALSE(startStopStops(AgentState::error));
}

TEST(FooterTexts, VersionCountsAndPills) {
    EXPECT_EQ(versionText("0.1.0", "1"), "Version 0.1.0");
    EXPECT_EQ(versionText("0.1.0", std::nullopt), "Version Unknown");
    EXPECT_EQ(versionText(std::nullopt, "1"), "Version Unknown");
    EXPECT_EQ(eventCountText(1), "1 event");
    EXPECT_EQ(eventCountText(0), "0 events");
    EXPECT_EQ(eventCountText(20), "20 events");
    EXPECT_EQ(cpuText(3.14159), "3.1%");
    EXPECT_EQ(memoryText(1024), "1.0GB");
    EXPECT_EQ(memoryText(1023.6), "1024MB");
    EXPECT_EQ(memoryText(61.2), "61MB");
    EXPECT_EQ(cpuColor(29.9), (Rgb{0.2, 0.8, 0.45}));
    EXPECT_EQ(cpuColor(30), (Rgb{1.0, 0.68, 0.18}));
    EXPECT_EQ(cpuColor(70), (Rgb{1.0, 0.32, 0.32}));
    EXPECT_EQ(memoryColor(99), (Rgb{0.2, 0.8, 0.45}));
    EXPECT_EQ(memoryColor(100), (Rgb{1.0, 0.68, 0.18}));
    EXPECT_EQ(memoryColor(250), (Rgb{1.0, 0.32, 0.32}));
    EXPECT_EQ(hex({0.2, 0.85, 0.5}), "#33d980");
    EXPECT_EQ(hex({1.5, -1, 0}), "#ff0000");
}

}  // namespace
}  // namespace fl::ui
