#include "desktop_fixture.h"
#include "linux/linux_workspace.h"
#include "runtime/run_loop.h"

#include <gtest/gtest.h>

namespace fl::desktop_test {
namespace {

using namespace linux_port;

TEST(WorkspaceOnDesktop, NamesApplicationsByWindowClassAndFollowsActivation) {
    FixtureApp gtk("fl-fixture-chat-gtk");
    FixtureApp qt("fl-fixture-chat-qt");
    ASSERT_TRUE(gtk.started()) << gtk.startError();
    ASSERT_TRUE(qt.started()) << qt.startError();
    RunLoopExecutor loop;
    LinuxWorkspace workspace(loop);

    auto a = workspace.runningApplication(gtk.pid());
    ASSERT_TRUE(a);
    EXPECT_EQ(a->localizedName, "Ferrowline Chat GTK");
    EXPECT_TRUE(a->executablePath && a->executablePath->ends_with("fl-fixture-chat-gtk"));
    EXPECT_EQ(workspace.runningApplication(qt.pid())->localizedName, "Ferrowline Chat Qt");
    EXPECT_FALSE(workspace.runningApplication(999999).has_value());
    EXPECT_GE(workspace.runningApplications().size(), 2u);

    std::vector<RunningApplication> activated;
    auto sub = workspace.onDidActivateApplication([&](const RunningApplication& app) { activated.push_back(app); });
    // Start with whichever fixture is not in front, so every step is a real change.
    const bool gtkInFront = workspace.frontmostApplication().value_or(RunningApplication{}).pid == gtk.pid();
    const FixtureApp* first = gtkInFront ? &qt : &gtk;
    const FixtureApp* second = gtkInFront ? &gtk : &qt;
    for (const FixtureApp* target : {first, second, first}) {
        ASSERT_TRUE(workspace.activate(target->pid(), true));
        ASSERT_TRUE(loop.runUntil(
            [&] { return !activated.empty() && activated.back().pid == target->pid(); }, std::chrono::seconds(10)))
            << "no activation event for " << target->pid();
        auto front = workspace.frontmostApplication();
        ASSERT_TRUE(front);
        EXPECT_EQ(front->pid, target->pid());
        EXPECT_TRUE(front->isActive);
    }
    EXPECT_EQ(activated.back().localizedName, gtkInFront ? "Ferrowline Chat Qt" : "Ferrowline Chat GTK");
    EXPECT_FALSE(workspace.activate(999999, true));
}

TEST(WorkspaceOnDesktop, UrlsWithoutASchemeAreRefused) {
    RunLoopExecutor loop;
    LinuxWorkspace workspace(loop);
    EXPECT_FALSE(workspace.openURL("not a url"));
    EXPECT_FALSE(workspace.defaultApplicationForURL("://x").has_value());
    EXPECT_FALSE(workspace.applicationPathForBundleIdentifier("../../etc/passwd").has_value());
}

}  // namespace
}  // namespace fl::desktop_test
