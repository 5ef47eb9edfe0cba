#include "linux/linux_services.h"
#include "runtime/run_loop.h"

#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

namespace fl::desktop_test {
namespace {

using namespace linux_port;

TEST(CrossProcessSignalOnDesktop, APostReachesObserversOfThatNameOnly) {
    if (!std::getenv("FL_DESKTOP_ROOT")) GTEST_SKIP() << "needs the test desktop's session bus";
    RunLoopExecutor loop;
    LinuxCrossProcessSignal sender(loop);
    LinuxCrossProcessSignal receiver(loop);
    int updated = 0, other = 0, own = 0;
    auto a = receiver.observe("com.example.modelUpdated", [&] { ++updated; });
    auto b = receiver.observe("com.example.other", [&] { ++other; });
    auto c = sender.observe("com.example.modelUpdated", [&] { ++own; });
    // The subscription reaches the bus on the worker; post until the first delivery shows it is live.
    ASSERT_TRUE(loop.runUntil(
        [&] {
            if (updated == 0) sender.post("com.example.modelUpdated");
            return updated > 0 && own > 0;
        },
        std::chrono::seconds(10)));
    const int before = updated;
    sender.post("com.example.modelUpdated");
    ASSERT_TRUE(loop.runUntil([&] { return updated > before; }, std::chrono::seconds(5)));
    EXPECT_EQ(other, 0);
    a.reset();
    const int ownBefore = own;
    sender.post("com.example.modelUpdated");
    ASSERT_TRUE(loop.runUntil([&] { return own > ownBefore; }, std::chrono::seconds(5)));
    EXPECT_EQ(updated, before + 1) << "an ended subscription still fired";
}

TEST(FileWatcherOnDesktop, WritesAndDeletionsAreReportedOnTheMainLoop) {
    char tmpl[] = "/tmp/fl-watch.XXXXXX";
    std::filesystem::path dir = mkdtemp(tmpl);
    RunLoopExecutor loop;
    LinuxFileWatcher watcher(loop);
    EXPECT_FALSE(watcher.watch(dir / "missing", file_event::WRITE, [](FileEventMask) {}).has_value());
    std::ofstream(dir / "status.json") << "{}";
    FileEventMask seen = 0;
    auto sub = watcher.watch(dir / "status.json", file_event::WRITE | file_event::DELETE, [&](FileEventMask e) { seen |= e; });
    ASSERT_TRUE(sub);
    std::ofstream(dir / "status.json", std::ios::app) << " ";
    ASSERT_TRUE(loop.runUntil([&] { return (seen & file_event::WRITE) != 0; }, std::chrono::seconds(5)));
    std::filesystem::remove(dir / "status.json");
    ASSERT_TRUE(loop.runUntil([&] { return (seen & file_event::DELETE) != 0; }, std::chrono::seconds(5)));
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace fl::desktop_test

#include "linux/linux_platform.h"

#include <csignal>

namespace fl::desktop_test {
namespace {

TEST(LinuxPlatformOnDesktop, BuildsEveryDesktopPortAndTheScreenAndSignalsWork) {
    RunLoopExecutor loop;
    linux_port::LinuxPlatform platform(loop);
    Ports p = platform.ports();
    for (const void* port : {static_cast<const void*>(p.inputTap), static_cast<const void*>(p.accessibility),
                             static_cast<const void*>(p.workspace), static_cast<const void*>(p.keychain),
                             static_cast<const void*>(p.notifications), static_cast<const void*>(p.settings),
                             static_cast<const void*>(p.processLauncher), static_cast<const void*>(p.signalWatcher)})
        EXPECT_NE(port, nullptr);
    EXPECT_EQ(p.pasteboard, nullptr) << "the shell provides it";

    auto screens = p.screens->screens();
    ASSERT_EQ(screens.size(), 1u);
    EXPECT_EQ(screens[0].frame, makeRect(0, 0, 1280, 800));
    EXPECT_EQ(p.processInfo->platformName(), "Linux");
    EXPECT_TRUE(p.processInfo->residentMemoryBytes().value_or(0) > 0);
    EXPECT_EQ(p.paths->applicationSupportDirectory(), std::filesystem::path(std::getenv("XDG_DATA_HOME")));

    int got = 0;
    auto sub = p.signalWatcher->watch(ProcessSignal::user1, [&] { ++got; });
    ASSERT_EQ(kill(getpid(), SIGUSR1), 0);
    ASSERT_TRUE(loop.runUntil([&] { return got == 1; }, std::chrono::seconds(5))) << "SIGUSR1 was not reported";
}

}  // namespace
}  // namespace fl::desktop_test
