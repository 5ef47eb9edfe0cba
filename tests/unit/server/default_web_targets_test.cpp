/*
 * Loads every default application into a TargetManager, adds one simulated window with text
 * fields, a text area, Send buttons and non-input elements, and makes that window's process the
 * active app under each Linux browser, chat and slack name in turn. For each name,
 * AccessibilityManager must treat both field roles as inputs and nothing else, and the Send button
 * must match a submit target.
 */
#include "accessibility/accessibility_manager.h"
#include "accessibility/linux_app_names.h"
#include "accessibility/target_model.h"
#include "runtime/virtual_executor.h"
#include "server/default_config.h"
#include "sim/sim_accessibility.h"
#include "sim/sim_desktop.h"
#include "sim/sim_workspace.h"

#include <gtest/gtest.h>

namespace fl::server {
namespace {

// For browsers and the Chromium-based chat apps the input targets must take every kind of field a
// page is typed into (the Linux agent reports textareas, inputs and contenteditable editors as
// "AXTextField" or "AXTextArea"), and a Send button must be a submit control.
TEST(DefaultConfig, BrowsersAndWebChatAppsTakeEveryTextFieldAndTheirSendButton) {
    VirtualExecutor ex;
    sim::SimDesktop desktop{ex};
    sim::SimAccessibility ax{desktop};
    sim::SimWorkspace workspace{desktop};
    CapturingConsole console;
    TargetManager targets{console};
    AccessibilityManager manager{ax, workspace, targets, ElectronAxBridge(std::nullopt, console), console};

    // Each default is decoded from its JSON before updateConfigs sees it.
    std::vector<MonitoredApp> apps;
    for (const auto& app : defaultMonitoredApps()) apps.push_back(decodeMonitoredApp(app, console));
    targets.updateConfigs(apps);

    // One simulated process stands in for every application. setActiveApp attaches each reported
    // name to this pid, so the same elements are checked under each name's configuration.
    sim::AppSpec spec;
    spec.name = "page";
    const Pid pid = desktop.addApp(spec);
    const auto window = desktop.addWindow(pid, "page", makeRect(0, 0, 800, 600));
    auto element = [&](std::string role, std::string title = "") {
        sim::ElementSpec e;
        e.role = std::move(role);
        e.title = std::move(title);
        e.frame = makeRect(10, 10, 100, 20);
        return ax.handleFor(desktop.addElement(window, e));
    };
    const AxElement field = element("AXTextField");
    const AxElement area = element("AXTextArea");
    const AxElement send = element("AXButton", "Send");
    // A Send button is among the non-inputs: it must match as a submit target but never as an
    // input.
    const std::vector<AxElement> notFields = {element("AXButton", "Send"), element("AXStaticText"),
                                              element("AXGroup"), element("AXWebArea")};

    int checked = 0;
    for (const auto& entry : linuxAppNames()) {
        if (entry.group != "browser" && entry.group != "chat" && entry.group != "slack") continue;
        SCOPED_TRACE(std::string(entry.reportedName));
        targets.setActiveApp(std::string(entry.reportedName), pid);
        // Runs the executor's pending work so the active-app change is in place before the checks.
        ex.runUntilIdle();
        ASSERT_TRUE(targets.currentActiveApp().has_value());
        EXPECT_TRUE(manager.isInputTarget(field));
        EXPECT_TRUE(manager.isInputTarget(area));
        for (const auto& other : notFields) EXPECT_FALSE(manager.isInputTarget(other));
        EXPECT_TRUE(manager.matcher().matchesAnyTarget(send, targets.getTargets(TargetType::submit)));
        ++checked;
    }
    // Ensures at least one name fell into the three groups, so the loop did not pass without
    // checking anything.
    EXPECT_GT(checked, 0);
}

}  // namespace
}  // namespace fl::server
