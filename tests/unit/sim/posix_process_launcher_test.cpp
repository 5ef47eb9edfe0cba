// Real child processes: the waits here are for the children, bounded by generous real-time limits.

#include "posix/posix_process_launcher.h"
#include "runtime/virtual_executor.h"
#include "sim/sim_environment.h"

#include <gtest/gtest.h>

#include <csignal>

namespace fl::posix {
namespace {

// Launches real processes through PosixProcessLauncher. Exit reports arrive as callbacks run on
// the executor and are collected in exits.
class PosixLauncherTest : public ::testing::Test {
protected:
    VirtualExecutor executor;
    PosixProcessLauncher launcher{executor};
    std::vector<ProcessExit> exits;

    // Returns the child, or records a test failure with the launcher's error description and
    // returns null, so callers can ASSERT on the result.
    std::shared_ptr<ChildProcess> start(LaunchRequest r) {
        auto result = launcher.launch(r, [this](const ProcessExit& e) { exits.push_back(e); });
        if (auto* err = std::get_if<PortError>(&result)) {
            ADD_FAILURE() << err->description;
            return nullptr;
        }
        return std::get<std::shared_ptr<ChildProcess>>(result);
    }
    // Reads in 256-byte chunks until readOutput returns zero or a negative value.
    std::string readAll(ChildProcess& child) {
        std::string out;
        std::uint8_t buf[256];
        while (true) {
            auto n = child.readOutput(buf);
            if (n <= 0) return out;
            out.append(buf, buf + n);
        }
    }
    // Runs posted work until an exit report arrives, and gives up once waitForPost returns false,
    // with ten seconds allowed per wait.
    void waitForExit() {
        while (exits.empty() && executor.waitForPost(std::chrono::seconds(10))) executor.runUntilIdle();
    }
};

// The shell echoes FOO, prints its directory, reads one line from stdin and exits with 3. Closing
// input after the write lets read return. The directory is compared in canonical form so that it
// matches pwd's output.
TEST_F(PosixLauncherTest, pipesEnvironmentAndWorkingDirectoryReachTheChild) {
    sim::SimPaths paths;
    LaunchRequest r;
    r.executable = "/bin/sh";
    r.arguments = {"-c", "echo \"$FOO\"; pwd; read line; echo \"got $line\"; exit 3"};
    r.environment = std::map<std::string, std::string>{{"FOO", "bar"}};
    r.workingDirectory = paths.temporaryDirectory();
    r.standardInput = StdioMode::pipe;
    r.standardOutput = StdioMode::pipe;
    auto child = start(r);
    ASSERT_TRUE(child);
    std::string line = "hello\n";
    EXPECT_EQ(child->writeInput(std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size())), 6);
    child->closeInput();
    EXPECT_EQ(readAll(*child), "bar\n" + std::filesystem::canonical(paths.temporaryDirectory()).string() + "\ngot hello\n");
    waitForExit();
    ASSERT_EQ(exits.size(), 1u);
    EXPECT_EQ(exits[0], (ProcessExit{ProcessExit::Reason::exit, 3}));
    EXPECT_FALSE(child->isRunning());
    EXPECT_FALSE(child->sendSignal(ProcessSignal::terminate)) << "an ended child is never signalled";
}

// SIGTERM ends sleep, and the exit is reported as uncaughtSignal with the signal number.
// exitStatus returns the same value afterwards.
TEST_F(PosixLauncherTest, terminationBySignalReportsTheSignalNumber) {
    LaunchRequest r;
    r.executable = "/bin/sleep";
    r.arguments = {"30"};
    auto child = start(r);
    ASSERT_TRUE(child);
    EXPECT_TRUE(child->isRunning());
    EXPECT_TRUE(child->sendSignal(ProcessSignal::terminate));
    waitForExit();
    ASSERT_EQ(exits.size(), 1u);
    EXPECT_EQ(exits[0], (ProcessExit{ProcessExit::Reason::uncaughtSignal, SIGTERM}));
    EXPECT_EQ(child->exitStatus(), exits[0]);
}

// A missing executable makes launch return ENOENT directly, and no exit callback is posted even
// after a drain.
TEST_F(PosixLauncherTest, aMissingProgramFailsToLaunchWithoutAnExitReport) {
    LaunchRequest r;
    r.executable = "/nonexistent/dlp_engine";
    auto result = launcher.launch(r, [this](const ProcessExit& e) { exits.push_back(e); });
    auto* err = std::get_if<PortError>(&result);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->code, ENOENT);
    executor.runUntilIdle();
    EXPECT_TRUE(exits.empty());
}

// /bin/true exits without reading. After it has exited, a 64 KiB write returns -1 instead of
// ending the test process.
TEST_F(PosixLauncherTest, writingToAChildThatClosedItsInputFailsWithoutKillingUs) {
    LaunchRequest r;
    r.executable = "/bin/true";
    r.standardInput = StdioMode::pipe;
    auto child = start(r);
    ASSERT_TRUE(child);
    waitForExit();
    std::vector<std::uint8_t> big(1 << 16, 'x');
    EXPECT_EQ(child->writeInput(big), -1);
}

}  // namespace
}  // namespace fl::posix
