// An application whose windows expose nothing to the accessibility interface (xterm) cannot be
// read, so its Returns are let through as soon as the agent finds that out, without the focus
// search that waits for lazily built trees; the agent says so once, and the main window shows
// that the app is not protected.

#include "terminal_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <thread>

namespace fl::realapps {
namespace {

namespace fs = std::filesystem;
using shell_test::readFile;
using shell_test::waitFor;

const TerminalApp XTERM{"XTerm", {"/usr/bin/xterm"}, "XTerm", "xterm", false};
constexpr const char* PASSING = "⚠️ [Brain] Context unrecognized or text collection unmapped — passing keystroke.";
constexpr int RUNS = 10;

double millis(std::chrono::system_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

TEST(UnreadableApp, AReturnInXtermPassesAtOnceAndTheMainWindowSaysItIsNotProtected) {
    e2e::DesktopWorld world;
    const std::string why = world.startSignedIn();
    ASSERT_TRUE(why.empty()) << why;
    const fs::path home = world.root() / "xterm-home";
    TerminalSession xterm(XTERM, home, home / "bash_history");
    ASSERT_TRUE(xterm.startError().empty()) << xterm.startError();
    ASSERT_TRUE(world.bringForward(xterm.window(), XTERM.agentName)) << world.console();

    const fs::path runs = home / "runs";
    std::vector<double> pressToRun, decisionToRun;
    for (int i = 0; i < RUNS; ++i) {
        const std::string marker = "unread" + std::to_string(i);
        ASSERT_TRUE(xterm.type("echo $EPOCHREALTIME " + marker + " >>" + runs.string()));
        const auto mark = world.mark();
        const auto pressed = xterm.pressReturn();
        // The moment the agent's decision shows in its console, watched closely.
        std::optional<std::chrono::system_clock::time_point> decided;
        const auto deadline = std::chrono::steady_clock::now() + 15s;
        while (!decided && std::chrono::steady_clock::now() < deadline) {
            if (world.console().find(PASSING, mark.offset) != std::string::npos) {
                decided = std::chrono::system_clock::now();
            } else {
                std::this_thread::sleep_for(1ms);
            }
        }
        ASSERT_TRUE(decided) << world.console();
        std::string line;
        ASSERT_TRUE(waitFor([&] {
            std::istringstream lines(readFile(runs));
            for (std::string l; std::getline(lines, l);)
                if (l.ends_with(" " + marker)) line = l;
            return !line.empty();
        }, 15s)) << marker << " never ran\n" << world.console();
        const auto ran = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::duration<double>(std::stod(line.substr(0, line.find(' '))))));
        pressToRun.push_back(millis(ran - pressed));
        decisionToRun.push_back(millis(ran - *decided));
    }
    std::sort(pressToRun.begin(), pressToRun.end());
    std::sort(decisionToRun.begin(), decisionToRun.end());
    std::printf("figure: xterm return_to_run_ms median=%.1f max=%.1f; decision_seen_to_run_ms median=%.1f max=%.1f (n=%d)\n",
                pressToRun[RUNS / 2], pressToRun.back(), decisionToRun[RUNS / 2], decisionToRun.back(), RUNS);
    // The focus search that waits for a lazily built tree takes 2 s; none of these waited for it.
    EXPECT_LT(pressToRun.back(), 1500.0);
    // The command ran no later than shortly after the agent said it let the Return go (the
    // console is watched from outside, so the run may even come first).
    EXPECT_LT(decisionToRun[RUNS / 2], 100.0);

    EXPECT_EQ(world.consoleCount("⚠️ [AX] XTerm exposes no text: its submissions pass unscanned."), 1u)
        << world.console();
    EXPECT_TRUE(waitFor([&] { return TerminalSession::programShows(world.agent().pid(), "not protected: XTerm exposes no text"); }, 15s))
        << "the main window does not say that xterm is not protected";
}

}  // namespace
}  // namespace fl::realapps
