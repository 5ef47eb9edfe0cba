/*
 * Tests the engine handshake on two levels. The first is `parseHandshakeLine` on a table of lines.
 * The second is a full supervisor launch in which `StandInEngineTest` installs a shell script as
 * the engine. The script's first line on standard output decides the port, and the tests check the
 * exact console lines and telemetry reports for success, a bad line, an early end of file, a
 * time-out and a cancellation. Later tests cover the environment given to the engine and
 * termination, where SIGTERM comes first and SIGKILL follows after `KILL_GRACE`. A failed launch
 * leaves the engine running, so each failing case ends it with `terminateEngine`.
 */
#include "agent/supervision/engine_handshake.h"
#include "detection/engine_contract.h"
#include "stand_in_engine.h"

#include <gmock/gmock.h>

namespace fl {
namespace {

using testing::StandInEngineTest;
using ::testing::Contains;
using ::testing::ElementsAre;
using Report = RecordingTelemetryReporter::Report;

// Only a JSON object whose "port" is an integer is accepted. Other keys may sit beside it. In the
// table, 1 and 4321 pass, while 0, -1, 70000, a value too large for 64 bits, strings, floats,
// null, arrays and bare text fail.
TEST(HandshakeLine, acceptsOnlyAnObjectWithAnIntegerTcpPort) {
    struct Case {
        const char* line;
        std::optional<int> port;
    };
    const Case cases[] = {
        {R"({"port": 4321})", 4321},
        {R"({"port":1,"pid":77})", 1},
        {R"({"status": "ready"})", std::nullopt},
        {R"({"port": "4321"})", std::nullopt},
        {R"({"port": 4321.5})", std::nullopt},
        {R"({"port": null})", std::nullopt},
        {R"([4321])", std::nullopt},
        {"4321", std::nullopt},
        {"listening on 4321", std::nullopt},
        {"", std::nullopt},
        {R"({"port": 0})", std::nullopt},
        {R"({"port": 70000})", std::nullopt},
        {R"({"port": -1})", std::nullopt},
        {R"({"port": 18446744073709551615})", std::nullopt},
    };
    // The streamed line names the failing case in the test output.
    for (const auto& c : cases) EXPECT_EQ(parseHandshakeLine(c.line), c.port) << c.line;
}

TEST_F(StandInEngineTest, firstLineNamesThePortAndLaterOutputIsIgnored) {
    // The script prints three lines, then execs `cat`, which keeps the process alive and reading
    // stdin. Only the first line counts, so the port is 4321 and not 9.
    installEngine(R"(printf '{"port": 4321}\nthis is not json\n{"port": 9}\n'; exec cat >/dev/null)");
    ASSERT_TRUE(launch());
    EXPECT_EQ(client.baseUrl(), "http://127.0.0.1:4321");
    EXPECT_TRUE(engine_contract::isValidToken(client.authToken()));
    EXPECT_TRUE(console.contains("\u2705 [Agent] Engine handshake OK, port 4321"));
    EXPECT_TRUE(telemetry.reports().empty());
    // A successful launch clears the telemetry throttle under the "Python_Engine_Launch" prefix.
    EXPECT_THAT(telemetry.clearedPrefixes(), ElementsAre("Python_Engine_Launch"));
}

TEST_F(StandInEngineTest, aBadFirstLineOrAnEarlyEndFailsAtOnceWithItsError) {
    struct Case {
        const char* script;
        const char* description;
    };
    // A line that is not the handshake fails even when a valid one follows it. End of file before
    // a line feed, whether after no output or after half a line, is reported as a closed pipe.
    const Case cases[] = {
        {R"(printf '{"status": "ready"}\n'; exec cat >/dev/null)", "malformed handshake line"},
        {R"(printf '{"port": "4321"}\n'; exec cat >/dev/null)", "malformed handshake line"},
        {R"(printf 'starting up\n{"port": 4321}\n'; exec cat >/dev/null)", "malformed handshake line"},
        {"exit 0", "pipe closed before handshake line arrived"},
        {R"(printf '{"port": 43'; exit 0)", "pipe closed before handshake line arrived"},
    };
    // The fixture is shared across cases, so the console and telemetry are cleared first so that
    // each case's expectations see only its own output.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        console.clear();
        telemetry.clear();
        installEngine(c.script);
        // These failures are decided from the line itself or from end of file, so the virtual
        // clock must not move.
        const TimePoint before = ex.now();
        EXPECT_FALSE(launch());
        EXPECT_EQ(ex.now(), before) << "decided without waiting for the time-out";
        const std::string message = std::string("Engine handshake failed: ") + c.description;
        EXPECT_TRUE(console.contains("\u274C [Agent] " + message));
        EXPECT_THAT(telemetry.reports(), ElementsAre(Report{message, "Python_Engine_Launch_Handshake_Fail"}));
        // Left running for the caller's fatal stop, which ends it.
        supervisor.terminateEngine();
    }
}

// Both a silent engine and one whose output lacks a line feed leave the handshake pending until
// the time-out.
TEST_F(StandInEngineTest, silenceOrALineWithoutLineFeedTimesOutAfterFifteenSeconds) {
    // `cat` keeps standard output open and, with nothing on its input, never writes to it.
    const char* scripts[] = {"exec cat", R"(printf '{"port": 4321}'; exec cat)"};
    for (const char* script : scripts) {
        SCOPED_TRACE(script);
        telemetry.clear();
        installEngine(script);
        // `spawn` is used instead of `launch()` so the test can step the virtual clock itself
        // while the handshake waits.
        auto handle = spawn(ex, supervisor.launchEngine());
        ex.runUntilIdle();
        remember();
        // One millisecond short of `HANDSHAKE_TIMEOUT` the launch is still pending. At exactly the
        // time-out it fails.
        ex.advance(engine_contract::HANDSHAKE_TIMEOUT - std::chrono::milliseconds(1));
        EXPECT_FALSE(handle.done());
        ex.advance(std::chrono::milliseconds(1));
        ASSERT_TRUE(handle.done());
        EXPECT_FALSE(handle.get());
        EXPECT_THAT(telemetry.reports(), ElementsAre(Report{"Engine handshake failed: handshake timed out",
                                                            "Python_Engine_Launch_Handshake_Fail"}));
        // A timed-out engine is still running afterwards. The test ends it so the next case starts
        // clean.
        ASSERT_TRUE(supervisor.pythonTask());
        EXPECT_TRUE(supervisor.pythonTask()->isRunning());
        supervisor.terminateEngine();
    }
}

// Cancelling the launch makes `get()` throw `CancelledError`. The clock is then advanced past the
// time-out to prove that no late failure report or error line appears.
TEST_F(StandInEngineTest, aStopDuringTheHandshakeEndsTheLaunchAtOnceWithoutAReport) {
    installEngine("exec cat");
    auto handle = spawn(ex, supervisor.launchEngine());
    ex.runUntilIdle();
    remember();
    handle.cancel();
    ex.runUntilIdle();
    ASSERT_TRUE(handle.done());
    EXPECT_THROW(handle.get(), CancelledError);
    ex.advance(engine_contract::HANDSHAKE_TIMEOUT);
    EXPECT_TRUE(telemetry.reports().empty());
    EXPECT_TRUE(console.linesStartingWith("\u274C").empty());
    supervisor.terminateEngine();
}

// The script saves the token and HOME it received into files named after its shell pid ($$), so
// each of the two launches leaves its own files. `pwd` records the working directory.
TEST_F(StandInEngineTest, engineGetsAFreshTokenTheResourcesFolderAndTheAgentsEnvironment) {
    installEngine(R"(printf '%s' "$FERROW_IPC_TOKEN" > token-$$.txt; printf '%s' "$HOME" > home-$$.txt;
pwd > cwd.txt; printf '{"port": 4321}\n'; exec cat >/dev/null)");
    // The environment set on the process info is what the engine should see.
    processInfo.setEnvironment({{"HOME", "/home/dana"}, {"PATH", "/usr/bin:/bin"}});
    std::vector<std::string> tokens;
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(launch());
        // The engine's pid matches the `$$` in the file names, because the launched process is the
        // script's shell.
        const auto pid = std::to_string(supervisor.pythonTask()->pid());
        tokens.push_back(readFile(resources() / ("token-" + pid + ".txt")));
        EXPECT_EQ(tokens.back(), client.authToken());
        EXPECT_EQ(readFile(resources() / ("home-" + pid + ".txt")), "/home/dana");
        supervisor.terminateEngine();
    }
    EXPECT_TRUE(engine_contract::isValidToken(tokens[0]));
    // Each launch makes a new token.
    EXPECT_NE(tokens[0], tokens[1]);
    std::string cwd = readFile(resources() / "cwd.txt");
    // `pwd` ends its output with a line feed, which is removed before the paths are compared.
    if (!cwd.empty() && cwd.back() == '\n') cwd.pop_back();
    EXPECT_EQ(std::filesystem::path(cwd), std::filesystem::canonical(resources()));
}

// `cat >/dev/null` ends as soon as its stdin closes, so closing the keep-alive pipe stops it
// before `KILL_GRACE`. The later advance checks that no SIGKILL warning follows.
TEST_F(StandInEngineTest, closingTheKeepAlivePipeIsEnoughForAnEngineThatHonoursIt) {
    installEngine(R"(printf '{"port": 4321}\n'; exec cat >/dev/null)");
    ASSERT_TRUE(launch());
    auto engine = supervisor.pythonTask();
    EXPECT_TRUE(supervisor.hasKeepAlivePipe());
    supervisor.terminateEngine();
    EXPECT_FALSE(supervisor.pythonTask());
    // A real process ends on another thread, so the executor is pumped in real time instead of
    // being advanced.
    ASSERT_TRUE(testing::pumpUntil(ex, [&] { return !engine->isRunning(); }));
    ex.advance(engine_contract::KILL_GRACE);
    EXPECT_TRUE(console.linesStartingWith("\u26A0\uFE0F [Agent] Engine still alive").empty());
    EXPECT_TRUE(telemetry.reports().empty());
}

TEST_F(StandInEngineTest, sigtermEndsTheEngineWithStatusFifteenWhichIsNoCrash) {
    // `sleep` ignores stdin, so only SIGTERM ends it. Status 15 is logged but not reported as a
    // crash.
    installEngine(R"(printf '{"port": 4321}\n'; exec sleep 600)");
    ASSERT_TRUE(launch());
    auto engine = supervisor.pythonTask();
    supervisor.terminateEngine();
    ASSERT_TRUE(testing::pumpUntil(ex, [&] { return console.contains("\u26A0\uFE0F [Agent] Detection engine exited with code: 15"); }));
    EXPECT_TRUE(telemetry.reports().empty());
}

TEST_F(StandInEngineTest, anEngineThatIgnoresSigtermIsKilledThreeSecondsLater) {
    // `trap '' TERM` makes the shell ignore SIGTERM, and the loop keeps it alive until SIGKILL.
    installEngine(R"(trap '' TERM; printf '{"port": 4321}\n'; while :; do sleep 1; done)");
    ASSERT_TRUE(launch());
    auto engine = supervisor.pythonTask();
    supervisor.terminateEngine();
    EXPECT_TRUE(console.contains("[Agent] Terminating detection engine..."));

    // The warning and the kill come exactly at `KILL_GRACE` and not one millisecond before.
    ex.advance(engine_contract::KILL_GRACE - std::chrono::milliseconds(1));
    EXPECT_TRUE(engine->isRunning());
    EXPECT_FALSE(console.contains("\u26A0\uFE0F [Agent] Engine still alive 3s after SIGTERM, sending SIGKILL"));
    ex.advance(std::chrono::milliseconds(1));
    EXPECT_TRUE(console.contains("\u26A0\uFE0F [Agent] Engine still alive 3s after SIGTERM, sending SIGKILL"));

    ASSERT_TRUE(testing::pumpUntil(ex, [&] { return console.contains("\u26A0\uFE0F [Agent] Detection engine exited with code: 9"); }));
    // Death by SIGKILL is recorded as an uncaught signal with status 9, and is reported as a
    // crash.
    EXPECT_EQ(engine->exitStatus(), (ProcessExit{ProcessExit::Reason::uncaughtSignal, 9}));
    // Killed is not a normal end.
    EXPECT_THAT(telemetry.reports(), Contains(Report{"Detection engine crashed unexpectedly. Exit Code: 9",
                                                     "Python_Engine_Launch_Crash"}));
}

}  // namespace
}  // namespace fl
