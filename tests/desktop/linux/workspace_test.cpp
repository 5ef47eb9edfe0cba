/*
 * Runs LinuxWorkspace against a live desktop with real fixture processes. It checks how running
 * applications are named from their window class, activates them in turn and watches activation
 * events arrive, refuses malformed URLs and identifiers, and launches an opener outside the test's
 * own session and process group. Each test builds its own RunLoopExecutor and workspace, and it
 * waits for asynchronous results by pumping loop.runUntil with a deadline.
 */
#include "desktop_fixture.h"
#include "linux/linux_workspace.h"
#include "runtime/run_loop.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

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
    // 999999 is used as a pid that no fixture has, so the lookup must come back empty rather than
    // invent an entry.
    EXPECT_FALSE(workspace.runningApplication(999999).has_value());
    EXPECT_GE(workspace.runningApplications().size(), 2u);

    std::vector<RunningApplication> activated;
    auto sub = workspace.onDidActivateApplication([&](const RunningApplication& app) { activated.push_back(app); });
    // Start with whichever fixture is not in front, so every step is a real change.
    const bool gtkInFront = workspace.frontmostApplication().value_or(RunningApplication{}).pid == gtk.pid();
    const FixtureApp* first = gtkInFront ? &qt : &gtk;
    const FixtureApp* second = gtkInFront ? &gtk : &qt;
    // The order first, second, first makes every activation a change of the front app, so each
    // pass needs a new event whose pid is the target; the front app ends as first.
    for (const FixtureApp* target : {first, second, first}) {
        ASSERT_TRUE(workspace.activate(target->pid(), true));
        // Pumps the loop until the most recent recorded activation is the target, giving up after
        // 10 seconds.
        ASSERT_TRUE(loop.runUntil(
            [&] { return !activated.empty() && activated.back().pid == target->pid(); }, std::chrono::seconds(10)))
            << "no activation event for " << target->pid();
        auto front = workspace.frontmostApplication();
        ASSERT_TRUE(front);
        EXPECT_EQ(front->pid, target->pid());
        EXPECT_TRUE(front->isActive);
    }
    // The last target was first, so the name is Qt when GTK began in front and GTK otherwise.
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

TEST(WorkspaceOnDesktop, WhatItOpensForTheUserLivesInASessionOfItsOwn) {
    // A Ctrl-C in the terminal that started the agent goes to that terminal's process group and
    // session; the browser the agent opened must not share either.
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("fl-open-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::filesystem::path opener = dir / "opener.sh";
    const std::filesystem::path seen = dir / "seen";
    // The script writes its own session id and process group id to a .tmp file and then renames
    // it, so the wait below never reads a half-written file.
    std::ofstream(opener) << "#!/bin/sh\nps -o sid= -o pgid= -p $$ | tr -s ' ' > \"" << seen.string() << ".tmp\"\n"
                          << "mv \"" << seen.string() << ".tmp\" \"" << seen.string() << "\"\n";
    // owner_all gives the owner read, write and execute, which the opener needs to be run as a
    // program.
    std::filesystem::permissions(opener, std::filesystem::perms::owner_all);

    RunLoopExecutor loop;
    LinuxWorkspace workspace(loop);
    ASSERT_TRUE(workspace.openURLWithApplication("http://127.0.0.1/", opener.string()));
    ASSERT_TRUE(loop.runUntil([&] { return std::filesystem::exists(seen); }, std::chrono::seconds(10)));
    std::ifstream in(seen);
    long sid = 0, pgid = 0;
    in >> sid >> pgid;
    EXPECT_GT(sid, 0);
    // A session or group equal to the test's own would mean a terminal Ctrl-C could reach the
    // opened program.
    EXPECT_NE(sid, static_cast<long>(::getsid(0)));
    EXPECT_NE(pgid, static_cast<long>(::getpgrp()));
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace fl::desktop_test
