/*
 * Tests `EngineSupervisor` against the simulated launcher, a fake HTTP client and a virtual clock,
 * so every launch, exit and health check is scripted and timed exactly. Before each launch a test
 * scripts the child's handshake output, because a script is used up by one launch. `runLaunch`
 * pumps the executor until the launch coroutine finishes. The tests then drive the simulated
 * child's exit or signals, or queue health replies, and check the console lines, telemetry
 * reports, signals received and the unexpected-exit callback. Health-wait tests configure the
 * client directly and do not launch anything.
 */
#include "agent/supervision/engine_supervisor.h"
#include "detection/engine_contract.h"
#include "recording_telemetry_reporter.h"
#include "fake_http_client.h"
#include "runtime/virtual_executor.h"
#include "sim/sim_environment.h"
#include "sim/sim_preferences.h"
#include "sim/sim_process_launcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace fl {
namespace {

using ::testing::ElementsAre;
using Report = RecordingTelemetryReporter::Report;

// The supervisor over scripted children: launch requests, exits and health checks, all on the
// virtual clock.
class EngineSupervisorTest : public ::testing::Test {
protected:
    // The bundle is rooted inside the simulated paths' root directory.
    EngineSupervisorTest() : bundle(paths.root() / "Ferrowline") {}

    // Puts a file at Binaries/dlp_engine so the supervisor finds the engine. Without it, launching
    // stops before any request is made.
    void addEngine() { bundle.addResource("dlp_engine", "Binaries", "stand-in"); }

    // Part of the launch completes off the executor, so the loop alternates between running ready
    // work and waiting up to 50 ms of real time for a post. It gives up after 200 rounds, about 10
    // s, and reports false if the launch has not finished.
    bool runLaunch() {
        auto handle = spawn(ex, supervisor.launchEngine());
        for (int i = 0; i < 200 && !handle.done(); ++i) {
            ex.runUntilIdle();
            if (!handle.done()) ex.waitForPost(std::chrono::milliseconds(50));
        }
        return handle.done() && handle.get();
    }

    VirtualExecutor ex;
    sim::SimPaths paths;
    sim::SimBundleInfo bundle;
    sim::SimProcessInfo processInfo{4242};
    sim::SimProcessLauncher launcher{ex};
    FakeHttpClient http;
    LocalInternalClient client{http};
    CapturingConsole console;
    RecordingTelemetryReporter telemetry;
    // The supervisor shares the fixture's console, telemetry, launcher and client, so tests
    // inspect exactly what it wrote and requested.
    EngineSupervisor supervisor{EngineSupervisorDeps{ex, ex, console, bundle, processInfo, launcher, telemetry, client}};
};

TEST_F(EngineSupervisorTest, aMissingEngineIsReportedAndNothingIsLaunched) {
    EXPECT_FALSE(runLaunch());
    EXPECT_THAT(console.lines(),
                ElementsAre("[Agent] Launching detection engine...",
                            "\u274C [Agent] Could not find dlp_engine binary in App Bundle binaries subdirectory."));
    EXPECT_THAT(telemetry.reports(), ElementsAre(Report{"Could not find dlp_engine binary in App Bundle binaries subdirectory.",
                                                        "Python_Engine_Launch_Dlp_Engine_Missing"}));
    // A missing binary is caught before the launcher is asked for anything.
    EXPECT_TRUE(launcher.launchRequests().empty());
}

TEST_F(EngineSupervisorTest, anEngineThatCannotStartIsReportedWithThePlatformsWords) {
    addEngine();
    // The platform error's message text is what appears after "Process execution failed:".
    launcher.script("dlp_engine", sim::SimProcessScript{PortError{"POSIX", 13, "Permission denied"}, "", true});
    EXPECT_FALSE(runLaunch());
    EXPECT_TRUE(console.contains("\u274C [Agent] Process execution failed: Permission denied"));
    EXPECT_THAT(telemetry.reports(),
                ElementsAre(Report{"Process execution failed: Permission denied", "Python_Engine_Launch_Fail"}));
    EXPECT_FALSE(supervisor.pythonTask());
}

TEST_F(EngineSupervisorTest, theLaunchRequestPipesStdinAndStdoutAndKeepsStderr) {
    addEngine();
    bundle.setHasResources(true);
    // This scripted first line sets the client's base URL to port 5555.
    launcher.script("dlp_engine", sim::SimProcessScript{std::nullopt, "{\"port\": 5555}\n", true});
    ASSERT_TRUE(runLaunch());
    const auto requests = launcher.launchRequests();
    ASSERT_EQ(requests.size(), 1u);
    const LaunchRequest& r = requests[0];
    EXPECT_EQ(r.executable, *bundle.resourcePath("dlp_engine", "Binaries"));
    EXPECT_TRUE(r.arguments.empty());
    EXPECT_EQ(r.workingDirectory, bundle.resourcesPath());
    EXPECT_EQ(r.standardInput, StdioMode::pipe);
    EXPECT_EQ(r.standardOutput, StdioMode::pipe);
    // Only stdin and stdout are piped, and stderr goes to the agent's own.
    EXPECT_EQ(r.standardError, StdioMode::inherit);
    ASSERT_TRUE(r.environment);
    // The engine receives the same token the client sends, which is how the two sides share one
    // secret.
    EXPECT_EQ(r.environment->at("FERROW_IPC_TOKEN"), client.authToken());
    // HOME is passed through from the process info's environment.
    EXPECT_EQ(r.environment->at("HOME"), "/home/sim");
    EXPECT_EQ(client.baseUrl(), "http://127.0.0.1:5555");
}

TEST_F(EngineSupervisorTest, onlyExitStatusesOtherThanZeroAndFifteenAreCrashes) {
    addEngine();
    struct Case {
        std::function<void(sim::SimChildProcess&)> end;
        int status;
        bool crash;
    };
    // Status 0 is clean, and status 15 is not a crash whether it comes from SIGTERM or from
    // `exit(15)`. Status 2 and signal 11 are crashes. The console logs the code in every case.
    const Case cases[] = {
        {[](sim::SimChildProcess& c) { c.exit(0); }, 0, false},
        {[](sim::SimChildProcess& c) { c.exitBySignal(15); }, 15, false},
        {[](sim::SimChildProcess& c) { c.exit(15); }, 15, false},
        {[](sim::SimChildProcess& c) { c.exit(2); }, 2, true},
        {[](sim::SimChildProcess& c) { c.exitBySignal(11); }, 11, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        telemetry.clear();
        console.clear();
        // A script is used up by one launch, so it is set again in each iteration.
        launcher.script("dlp_engine", sim::SimProcessScript{std::nullopt, "{\"port\": 5555}\n", true});
        ASSERT_TRUE(runLaunch());
        c.end(*launcher.lastChild());
        ex.runUntilIdle();
        EXPECT_TRUE(console.contains("\u26A0\uFE0F [Agent] Detection engine exited with code: " + std::to_string(c.status)));
        if (c.crash) {
            EXPECT_THAT(telemetry.reports(),
                        ElementsAre(Report{"Detection engine crashed unexpectedly. Exit Code: " + std::to_string(c.status),
                                           "Python_Engine_Launch_Crash"}));
        } else {
            EXPECT_TRUE(telemetry.reports().empty());
        }
    }
}

TEST_F(EngineSupervisorTest, onlyAnExitNobodyAskedForIsUnexpected) {
    addEngine();
    std::vector<int> unexpected;
    supervisor.setOnUnexpectedExit([&](int status) { unexpected.push_back(status); });
    const auto launchOne = [&] {
        launcher.script("dlp_engine", sim::SimProcessScript{std::nullopt, "{\"port\": 5555}\n", true});
        EXPECT_TRUE(runLaunch());
        return launcher.lastChild();
    };

    // On its own, whatever the status: the engine is gone and the agent must know.
    for (const int status : {9, 0, 2}) {
        SCOPED_TRACE(status);
        unexpected.clear();
        auto child = launchOne();
        // Status 9 is simulated as a kill signal and the others as exits. Even status 0 counts as
        // unexpected when nobody asked for it.
        if (status == 9) {
            child->exitBySignal(9);
        } else {
            child->exit(status);
        }
        ex.runUntilIdle();
        EXPECT_EQ(unexpected, std::vector<int>{status});
        // The exit of the current engine also clears the supervisor's current engine.
        EXPECT_EQ(supervisor.pythonTask(), nullptr);
    }

    // Asked for: no news.
    unexpected.clear();
    auto asked = launchOne();
    // Terminating first marks the next exit as requested, so the callback stays silent.
    supervisor.terminateEngine();
    asked->exitBySignal(15);
    ex.runUntilIdle();
    EXPECT_TRUE(unexpected.empty());

    // An older engine that ends after a newer one was launched is not the current one.
    auto older = launchOne();
    auto newer = launchOne();
    ASSERT_NE(older, newer);
    // The older child's exit is ignored because the newer child is current. The supervisor keeps
    // its engine and the callback does not fire.
    older->exit(1);
    ex.runUntilIdle();
    EXPECT_TRUE(unexpected.empty());
    EXPECT_NE(supervisor.pythonTask(), nullptr);
    newer->exit(1);
    ex.runUntilIdle();
    EXPECT_EQ(unexpected, std::vector<int>{1});
}

TEST_F(EngineSupervisorTest, eachOutagesUnscannedCountIsReportedOnItsOwn) {
    // Each call makes its own report, even with a count of 0. The duration is printed in whole
    // seconds, so 5500 ms shows as "5s".
    supervisor.reportUnscannedSubmissions(3, std::chrono::seconds(12));
    supervisor.reportUnscannedSubmissions(0, std::chrono::milliseconds(5500));
    EXPECT_THAT(telemetry.reports(),
                ElementsAre(Report{"3 submissions passed without an engine scan while the detection engine was down "
                                   "(12s).",
                                   "Engine_Down_Unscanned_Submissions"},
                            Report{"0 submissions passed without an engine scan while the detection engine was down "
                                   "(5s).",
                                   "Engine_Down_Unscanned_Submissions"}));
    // Cleared before each, so the throttle never swallows an outage's count.
    EXPECT_THAT(telemetry.clearedPhases(),
                ElementsAre("Engine_Down_Unscanned_Submissions", "Engine_Down_Unscanned_Submissions"));
}

TEST_F(EngineSupervisorTest, terminatingWithoutARunningEngineOnlyForgetsIt) {
    // With no engine ever launched, terminating writes nothing.
    supervisor.terminateEngine();
    EXPECT_TRUE(console.lines().empty());

    addEngine();
    launcher.script("dlp_engine", sim::SimProcessScript{std::nullopt, "{\"port\": 5555}\n", true});
    ASSERT_TRUE(runLaunch());
    // Once the engine has exited, terminating only forgets it and sends no signal to the dead
    // child.
    launcher.lastChild()->exit(0);
    ex.runUntilIdle();
    console.clear();
    supervisor.terminateEngine();
    EXPECT_TRUE(console.lines().empty());
    EXPECT_FALSE(supervisor.pythonTask());
    EXPECT_TRUE(launcher.lastChild()->signalsReceived().empty());
}

TEST_F(EngineSupervisorTest, terminateClosesTheKeepAlivePipeThenSendsSigterm) {
    addEngine();
    launcher.script("dlp_engine", sim::SimProcessScript{std::nullopt, "{\"port\": 5555}\n", true});
    ASSERT_TRUE(runLaunch());
    auto child = launcher.lastChild();
    supervisor.terminateEngine();
    // Termination closes stdin without writing to it, then sends one terminate.
    EXPECT_TRUE(child->inputClosed());
    EXPECT_THAT(child->signalsReceived(), ElementsAre(ProcessSignal::terminate));
    EXPECT_TRUE(child->inputWritten().empty());
    // After `KILL_GRACE` has passed, the child still holds only the terminate, with no kill added.
    ex.advance(engine_contract::KILL_GRACE);
    EXPECT_THAT(child->signalsReceived(), ElementsAre(ProcessSignal::terminate));
}

// ---- health wait ---------------------------------------------------------------------------

TEST_F(EngineSupervisorTest, healthIsCheckedAfterFiveSecondsThenAfterShrinkingWaits) {
    // The port and token are configured directly, since the health wait does not need a launch.
    client.configure(5555, std::string(64, 'a'));
    // One-shot routes are used in order: a refused connection, then 503, then the lasting route
    // answers 200 to every later check.
    http.routeOnce("GET", "/health", FakeReply::error(TransportErrorKind::connectionRefused, "Could not connect"));
    http.routeOnce("GET", "/health", FakeReply::status(503));
    http.route("GET", "/health", FakeReply::status(200));

    auto handle = spawn(ex, supervisor.waitForEngine());
    ex.runUntilIdle();
    EXPECT_TRUE(console.contains("[Agent] Waiting for detection engine..."));
    // The first check comes at exactly 5 s.
    ex.advance(std::chrono::seconds(5) - std::chrono::milliseconds(1));
    EXPECT_EQ(http.requestCount(), 0u);
    ex.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(http.requestCount(), 1u);
    EXPECT_TRUE(console.contains("\u26A0\uFE0F [Scanner] Health check failed: Could not connect"));
    // Checks come at 5 s, 8 s and 10.7 s, so the waits shrink from 3.0 s to 2.7 s. The third check
    // succeeds, which is Attempt 3.
    ex.advance(seconds(3.0));
    EXPECT_EQ(http.requestCount(), 2u);
    ex.advance(seconds(2.7) - std::chrono::milliseconds(1));
    EXPECT_FALSE(handle.done());
    ex.advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(handle.done());
    EXPECT_TRUE(handle.get());
    EXPECT_TRUE(console.contains("\u2705 [Agent] Detection engine is UP (Attempt 3)"));
    for (const auto& r : http.requests()) {
        EXPECT_EQ(r.url, "http://127.0.0.1:5555/health");
        EXPECT_EQ(r.timeout, engine_contract::HEALTH_TIMEOUT);
    }
}

TEST_F(EngineSupervisorTest, anEngineThatNeverAnswersIsGivenUpAfter125Checks) {
    client.configure(5555, std::string(64, 'a'));
    http.route("GET", "/health", FakeReply::status(503));
    auto handle = spawn(ex, supervisor.waitForEngine());
    // `runNext` runs one item at a time, jumping the clock to each timer, until the wait gives up
    // or nothing is queued.
    while (!handle.done() && ex.runNext()) {
    }
    ASSERT_TRUE(handle.done());
    EXPECT_FALSE(handle.get());
    EXPECT_EQ(http.requestCount(), 125u);
    EXPECT_TRUE(console.linesStartingWith("\u2705").empty());
}

// At 6 s only the 5 s check has happened. Cancelling ends the wait with false instead of throwing,
// unlike a cancelled launch.
TEST_F(EngineSupervisorTest, aStoppedAgentStopsWaitingForHealth) {
    client.configure(5555, std::string(64, 'a'));
    http.route("GET", "/health", FakeReply::status(503));
    auto handle = spawn(ex, supervisor.waitForEngine());
    ex.advance(std::chrono::seconds(6));
    handle.cancel();
    ex.runUntilIdle();
    ASSERT_TRUE(handle.done());
    EXPECT_FALSE(handle.get());
    EXPECT_EQ(http.requestCount(), 1u);
}

// A missed scan alone ends nothing; the engine is killed, and its exit taken as a crash, only when
// its health check fails too, and only while it is still the current run's engine.
TEST_F(EngineSupervisorTest, anEngineThatMissedAScanIsKilledOnlyWhenItsHealthCheckFailsToo) {
    addEngine();
    struct Case {
        const char* name;
        FakeReply health;
        bool terminatedFirst;
        bool killed;
    };
    // A held reply is never answered, so only `HEALTH_TIMEOUT` ends the check, which counts as a
    // failure. An engine already being stopped is left to the stop instead.
    const Case cases[] = {
        {"healthy, only slow", FakeReply::status(200), false, false},
        {"health refused", FakeReply::status(503), false, true},
        {"health unanswered", FakeReply::status(200).held(), false, true},
        {"already being stopped", FakeReply::status(503), true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        console.clear();
        std::vector<int> crashes;
        supervisor.setOnUnexpectedExit([&](int status) { crashes.push_back(status); });
        launcher.script("dlp_engine", sim::SimProcessScript{std::nullopt, "{\"port\": 5555}\n", true});
        ASSERT_TRUE(runLaunch());
        auto child = launcher.lastChild();
        // Each case replaces the /health route with its own reply.
        http.route("GET", "/health", c.health);
        supervisor.engineMissedAScan();
        supervisor.engineMissedAScan();  // a second miss while the first is checked adds nothing
        if (c.terminatedFirst) supervisor.terminateEngine();
        // Advancing past `HEALTH_TIMEOUT` lets a held reply time out.
        ex.advance(engine_contract::HEALTH_TIMEOUT + std::chrono::seconds(1));
        ex.runUntilIdle();
        // Two misses lead to one health check.
        EXPECT_EQ(http.requestsTo("GET", "/health").size(), 1u);
        const auto signals = child->signalsReceived();
        const bool killed = std::find(signals.begin(), signals.end(), ProcessSignal::kill) != signals.end();
        EXPECT_EQ(killed, c.killed);
        EXPECT_EQ(console.contains("\u26A0\uFE0F [Agent] Engine answers neither scans nor health checks; killing it to restart"),
                  c.killed);
        // A kill started here counts as an unexpected exit with status 9.
        EXPECT_EQ(crashes, c.killed ? std::vector<int>{9} : std::vector<int>{});
        // Cases that left the engine running end it here, so the next case launches a fresh one.
        if (!c.terminatedFirst && !c.killed) supervisor.terminateEngine();
        ex.runUntilIdle();
        // Clearing the recorded requests keeps the count of 1 per case.
        http.clearRequests();
    }
}

TEST(IpcToken, isSixtyFourLowerCaseHexCharactersAndNewEachTime) {
    const std::string a = EngineSupervisor::makeIpcToken();
    const std::string b = EngineSupervisor::makeIpcToken();
    EXPECT_TRUE(engine_contract::isValidToken(a));
    EXPECT_TRUE(engine_contract::isValidToken(b));
    // Two calls must not repeat a token.
    EXPECT_NE(a, b);
}

}  // namespace
}  // namespace fl
