// The name the Linux workspace reports for a real third-party application is the one the agent's
// name table, its policies and the server's default targets expect: Chromium, started here like a
// user would, must come out as a browser.

#include "accessibility/application_group.h"
#include "accessibility/linux_app_names.h"
#include "linux/linux_workspace.h"
#include "runtime/run_loop.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

extern char** environ;

namespace fl::desktop_test {
namespace {

using namespace linux_port;

TEST(AppNamesOnDesktop, ChromiumIsReportedUnderANameTheTableKnowsAsABrowser) {
    const char* binary = "/usr/bin/chromium";
    if (!std::filesystem::exists(binary)) GTEST_SKIP() << "chromium is not installed";
    std::string pattern = (std::filesystem::temp_directory_path() / "fl-chromium-XXXXXX").string();
    const std::string profile = mkdtemp(pattern.data());
    const std::string profileArg = "--user-data-dir=" + profile;
    std::vector<std::string> args{binary,         "--no-sandbox", "--no-first-run", "--disable-gpu",
                                  "--no-default-browser-check", profileArg, "about:blank"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Chromium's own helper processes (zygote, network service) write into the profile until they
    // are gone too, so the browser gets a process group of its own and the whole group is ended.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, binary, nullptr, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    ASSERT_EQ(spawned, 0);

    RunLoopExecutor loop;
    LinuxWorkspace workspace(loop);
    std::optional<RunningApplication> chromium;
    const auto find = [&] {
        for (const auto& app : workspace.runningApplications()) {
            if (app.executablePath && app.executablePath->find("chromium") != std::string::npos && app.localizedName) {
                chromium = app;
                return true;
            }
        }
        return false;
    };
    // Looks again every 200 ms until the window shows, for at most a minute.
    for (int attempt = 0; attempt < 300 && !find(); ++attempt) {
        loop.runUntil([] { return false; }, std::chrono::milliseconds(200));
    }
    ::kill(-pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A helper that left the group may still be closing files: retry briefly, never fail on cleanup.
    for (int attempt = 0; attempt < 50; ++attempt) {
        std::error_code ec;
        std::filesystem::remove_all(profile, ec);
        if (!ec) break;
        loop.runUntil([] { return false; }, std::chrono::milliseconds(100));
    }

    ASSERT_TRUE(chromium) << "no Chromium window appeared";
    EXPECT_EQ(linuxAppGroup(*chromium->localizedName), std::optional<std::string_view>("browser"))
        << "reported as \"" << *chromium->localizedName << "\"";
    EXPECT_EQ(applicationGroup(*chromium->localizedName), "browser");
}

}  // namespace
}  // namespace fl::desktop_test
