/*
 * Tests the simulated process launcher that stands in for real child processes. The fixture
 * launches the engine path from the bundle with piped standard input and output, and records each
 * exit the launcher reports. A test first scripts how a child named "dlp_engine" behaves, then
 * launches it. It then drives two handles: the `ChildProcess` the caller gets back, and the
 * simulated child from `lastChild()`, which plays the process's side. Exits reach the callback
 * only when the executor runs, so tests check that nothing has arrived before calling
 * `runUntilIdle`.
 */
#include "runtime/virtual_executor.h"
#include "sim/sim_platform.h"

#include <gtest/gtest.h>

#include <thread>

namespace fl::sim {
namespace {

class SimLauncherTest : public ::testing::Test {
protected:
    VirtualExecutor executor;
    SimPlatform platform{executor};
    // Filled by the launch callback in arrival order, and only while the executor runs queued
    // work.
    std::vector<ProcessExit> exits;

    // Returns nullptr when the launch result holds an error instead of a child, so tests can
    // assert on truthiness.
    std::shared_ptr<ChildProcess> launchEngine() {
        LaunchRequest r;
        r.executable = platform.bundle.resourcesPath().value() / "Binaries" / "dlp_engine";
        r.standardInput = StdioMode::pipe;
        r.standardOutput = StdioMode::pipe;
        auto result = platform.processLauncher.launch(r, [this](const ProcessExit& e) { exits.push_back(e); });
        // The launch result is a variant, and `get_if` yields null for its error alternative.
        auto* child = std::get_if<std::shared_ptr<ChildProcess>>(&result);
        return child ? *child : nullptr;
    }
};

TEST_F(SimLauncherTest, aScriptedChildWritesWhatTheTestSaysAndEndsOnTerminate) {
    // The initial output is written at launch and deliberately stops mid-object; the test later
    // completes the line through the simulated child.
    platform.processLauncher.script("dlp_engine", {.initialOutput = "{\"port\":"});
    auto child = launchEngine();
    ASSERT_TRUE(child);
    auto sim = platform.processLauncher.lastChild();

    std::string read;
    // `readOutput` blocks until the simulated child writes, so reading needs its own thread. The
    // loop stops at the first line feed or at end of file (n <= 0).
    std::thread reader([&] {
        std::uint8_t buf[64];
        while (read.find('\n') == std::string::npos) {
            auto n = child->readOutput(buf);
            if (n <= 0) break;
            read.append(buf, buf + n);
        }
    });
    // Together with the scripted initial output, this gives the reader exactly one full line.
    sim->writeOutput("8123}\n");
    reader.join();
    EXPECT_EQ(read, "{\"port\":8123}\n");

    child->closeInput();
    EXPECT_TRUE(sim->inputClosed());
    EXPECT_TRUE(child->sendSignal(ProcessSignal::terminate));
    EXPECT_TRUE(exits.empty()) << "the exit is reported on the executor";
    executor.runUntilIdle();
    ASSERT_EQ(exits.size(), 1u);
    // A terminate signal ends a default scripted child as an uncaught signal with status 15.
    EXPECT_EQ(exits[0], (ProcessExit{ProcessExit::Reason::uncaughtSignal, 15}));
    std::uint8_t buf[8];
    EXPECT_EQ(child->readOutput(buf), 0) << "an ended child's output is at end of file";
}

TEST_F(SimLauncherTest, aChildIgnoringTerminateEndsOnlyWhenKilled) {
    // With this script the terminate signal is recorded but leaves the child running.
    platform.processLauncher.script("dlp_engine", {.exitsOnTerminate = false});
    auto child = launchEngine();
    ASSERT_TRUE(child);
    child->sendSignal(ProcessSignal::terminate);
    executor.runUntilIdle();
    EXPECT_TRUE(child->isRunning());
    child->sendSignal(ProcessSignal::kill);
    executor.runUntilIdle();
    ASSERT_EQ(exits.size(), 1u);
    // Kill reports status 9.
    EXPECT_EQ(exits[0].status, 9);
    EXPECT_EQ(platform.processLauncher.lastChild()->signalsReceived(),
              (std::vector<ProcessSignal>{ProcessSignal::terminate, ProcessSignal::kill}));
}

TEST_F(SimLauncherTest, launchingFailsForAMissingProgramOrAScriptedError) {
    // With no script and no file in the bundle, launching fails.
    EXPECT_FALSE(launchEngine()) << "no script and no file";
    platform.bundle.addResource("dlp_engine", "Binaries");
    // A scripted launch error is used up by one launch. The next launch then finds only the real
    // file.
    platform.processLauncher.script("dlp_engine", {.launchError = PortError{"POSIX", 13, "Permission denied"}});
    EXPECT_FALSE(launchEngine());
    auto child = launchEngine();  // the file exists now and no script is left
    ASSERT_TRUE(child);
    platform.processLauncher.lastChild()->exit(0);
    executor.runUntilIdle();
    EXPECT_EQ(exits, (std::vector<ProcessExit>{{ProcessExit::Reason::exit, 0}}));
    // Failed launches are recorded as requests too, which makes three.
    EXPECT_EQ(platform.processLauncher.launchRequests().size(), 3u);
}

}  // namespace
}  // namespace fl::sim
