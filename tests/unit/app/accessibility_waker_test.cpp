/*
 * Checks that the accessibility waker names an app whose accessibility cannot be set for a
 * restart, and withdraws the notice once the app answers. The fixture wires a real
 * AccessibilityManager over a simulated desktop and attaches the waker to the executor, workspace,
 * issue list, console and a local log. Failures are injected through the simulated accessibility
 * layer, and the notice is checked in three places: the issue list, the console and the log file.
 */
#include "app/product_adapters.h"

#include "runtime/virtual_executor.h"
#include "sim/sim_accessibility.h"
#include "sim/sim_desktop.h"
#include "sim/sim_workspace.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace fl {
namespace {

// The bundle identifier is built from the name, so apps with different names also get different
// identifiers.
sim::AppSpec appNamed(const std::string& name) {
    sim::AppSpec spec;
    spec.name = name;
    spec.bundleIdentifier = "org.example." + name;
    return spec;
}

// The log folder is named after the process id so that parallel runs do not share it, and the
// destructor deletes it.
class AccessibilityWakerTest : public ::testing::Test {
protected:
    AccessibilityWakerTest() { waker_.attach({ex_, workspace_, issues_, console_, log_}); }
    ~AccessibilityWakerTest() override { std::filesystem::remove_all(logs_); }

    VirtualExecutor ex_;
    sim::SimDesktop desktop_{ex_};
    sim::SimAccessibility ax_{desktop_};
    sim::SimWorkspace workspace_{desktop_};
    CapturingConsole console_;
    TargetManager targets_{console_};
    AccessibilityManager manager_{ax_, workspace_, targets_, ElectronAxBridge(std::nullopt, console_), console_};
    IssueManager issues_{ex_};
    std::filesystem::path logs_ = std::filesystem::temp_directory_path() /
                                  ("fl-waker-" + std::to_string(::getpid()));
    LocalLogger log_{logs_};
    AccessibilityManagerWaker waker_{manager_};
};

TEST_F(AccessibilityWakerTest, AnAppWithoutAccessibilityIsNamedForARestartUntilItCanBeRead) {
    const Pid chromium = desktop_.addApp(appNamed("Chromium"));
    // Started before the desktop's accessibility was on: it is not on the bus at all.
    ax_.failCalls(sim::AxCall::setAttributeValue, AxError::notImplemented, -1, desktop_.applicationNode(chromium));
    waker_.wakeUp(chromium);
    ex_.runUntilIdle();
    ASSERT_EQ(issues_.issues().value().size(), 1u);
    const AppIssue issue = issues_.issues().value()[0];
    EXPECT_EQ(issue.severity, AppIssueSeverity::warning);
    EXPECT_NE(issue.message.find("restart Chromium to protect it"), std::string::npos) << issue.message;
    EXPECT_TRUE(console_.contains(
        "⚠️ [Agent] Chromium was started before accessibility was on and cannot be read: restart Chromium to protect it."));
    // The log is flushed first so that the file read below sees the notice.
    log_.flush();
    std::ifstream file(logs_ / LocalLogger::LOG_FILE_NAME);
    const std::string logged((std::istreambuf_iterator<char>(file)), {});
    EXPECT_NE(logged.find("restart Chromium to protect it"), std::string::npos) << logged;

    // Another app that answers is not named, and once Chromium answers (restarted) the notice goes.
    const Pid firefox = desktop_.addApp(appNamed("firefox-esr"));
    // Firefox answers, so waking it adds no second issue.
    waker_.wakeUp(firefox);
    ex_.runUntilIdle();
    EXPECT_EQ(issues_.issues().value().size(), 1u);
    // Clearing the injected failures acts as the restarted app; waking Chromium again then removes
    // its issue.
    ax_.clearFailures();
    waker_.wakeUp(chromium);
    ex_.runUntilIdle();
    EXPECT_TRUE(issues_.issues().value().empty());
}

}  // namespace
}  // namespace fl
