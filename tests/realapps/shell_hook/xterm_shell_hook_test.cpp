// Debian's xterm, which exposes nothing to accessibility, protected through the shell
// integration: the user's ~/.bashrc sources `ferrowline shell-init bash`, xterm starts bash as
// usual, and the person types into xterm. What bash ran is read back from files the commands
// write and from bash's history file; the incidents from the server.
#include "desktop_world.h"

#include <gtest/gtest.h>

#include <X11/keysym.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

namespace fl::e2e {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The organisation's own key rule finds it (an API key).
constexpr const char* TOKEN_SECRET = RULE_SECRET;

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

class XtermShellHook : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string why = world_.startSignedIn();
        ASSERT_TRUE(why.empty()) << why;
        home_ = world_.root() / "xterm-home";
        fs::create_directories(home_);
        std::ofstream(home_ / ".bashrc") << "PS1='$ '\n"
                                            "HISTFILE=\"$HOME/.bash_history\"\n"
                                            "PROMPT_COMMAND='history -a'\n"
                                            "eval \"$('" FL_AGENT "' shell-init bash)\"\n";
        auto env = world_.environment();
        env["HOME"] = home_.string();
        env["SHELL"] = "/bin/bash";
        xterm_ = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/xterm", "-T", "fl-xterm"}, env,
                                         world_.root() / "xterm.log");
        std::optional<unsigned long> window;
        ASSERT_TRUE(waitFor([&] { return (window = shell_test::mappedWindowNamed("fl-xterm")).has_value(); }, 30s))
            << xterm_->output();
        ASSERT_TRUE(user_.activate(*window));
        window_ = *window;
        // The shell is up and its first line went through the hook.
        run("echo READY-$((1+1)) > $HOME/ready");
        ASSERT_TRUE(waitFor([&] { return shell_test::readFile(home_ / "ready") == "READY-2\n"; }, 30s))
            << world_.console();
    }

    // Types the line and presses Return; when Return was pressed.
    Clock::time_point run(const std::string& line) {
        typeAsPerson(user_, line);
        const auto pressed = Clock::now();
        user_.key(XK_Return);
        return pressed;
    }
    std::string history() const { return shell_test::readFile(home_ / ".bash_history"); }
    std::vector<double> timeCommands(const std::string& file, int count);

    DesktopWorld world_;
    desktop_test::User user_;
    fs::path home_;
    std::unique_ptr<Child> xterm_;
    unsigned long window_ = 0;
};

// Return to the command's effect, for `count` commands appending to `file`; sorted.
std::vector<double> XtermShellHook::timeCommands(const std::string& file, int count) {
    std::vector<double> delays;
    const fs::path out = home_ / file;
    for (int i = 1; i <= count; ++i) {
        const std::string expected = "CLEAN-" + std::to_string(i * 7) + "\n";
        const auto pressed = run("echo CLEAN-$((" + std::to_string(i) + "*7)) >> $HOME/" + file);
        EXPECT_TRUE(waitFor([&] { return shell_test::readFile(out).find(expected) != std::string::npos; }, 30s))
            << world_.console();
        delays.push_back(millis(Clock::now() - pressed));
    }
    std::sort(delays.begin(), delays.end());
    return delays;
}

TEST_F(XtermShellHook, ACleanCommandRunsOnceAndUnchangedAndItsAddedDelayIsMeasured) {
    const int count = 20;
    const auto hooked = timeCommands("clean", count);
    // Each once, in order, as typed.
    std::string expected;
    for (int i = 1; i <= count; ++i) expected += "CLEAN-" + std::to_string(i * 7) + "\n";
    EXPECT_EQ(shell_test::readFile(home_ / "clean"), expected);
    // The same shell with Return back to plain accept-line: what the commands cost without the hook.
    run("bind '\"\\C-m\": accept-line'");
    const auto plain = timeCommands("plain", count);
    EXPECT_EQ(shell_test::readFile(home_ / "plain"), expected);
    auto p50 = [](const std::vector<double>& v) { return v[v.size() / 2]; };
    std::printf("figure: xterm return_to_command_ms hooked p50=%.1f p99=%.1f, without hook p50=%.1f p99=%.1f, "
                "added p50=%.1f (n=%d)\n",
                p50(hooked), hooked.back(), p50(plain), plain.back(), p50(hooked) - p50(plain), count);
    EXPECT_EQ(world_.server().list("incidents").size(), 0u);
}

TEST_F(XtermShellHook, AnExportedSecretIsHeldAndSecureAndReplaceSetsItFromThePrivateFile) {
    const auto mark = world_.mark();
    run(std::string("export TOKEN=") + TOKEN_SECRET);
    std::optional<unsigned long> prompt;
    ASSERT_TRUE(waitFor([&] { return (prompt = promptWindow()).has_value(); }, 30s)) << world_.console();
    // Held: not run, so not in the history.
    EXPECT_EQ(history().find(TOKEN_SECRET), std::string::npos);
    ASSERT_TRUE(pressPromptButton("Secure & Replace")) << world_.console();
    ASSERT_TRUE(waitFor([&] { return !promptWindow().has_value(); }, 30s));
    ASSERT_TRUE(user_.activate(window_));
    // The rewritten line is in the editor: the user runs it, then uses the variable.
    user_.key(XK_Return);
    run("echo \"$TOKEN\" > $HOME/token");
    ASSERT_TRUE(waitFor([&] { return shell_test::readFile(home_ / "token") == std::string(TOKEN_SECRET) + "\n"; }, 30s))
        << world_.console();
    run("history -a; echo DONE > $HOME/done");
    ASSERT_TRUE(waitFor([&] { return shell_test::readFile(home_ / "done") == "DONE\n"; }, 30s));
    const std::string h = history();
    std::printf("history after Secure & Replace:\n%s\n", h.c_str());
    EXPECT_EQ(h.find(TOKEN_SECRET), std::string::npos);
    EXPECT_NE(h.find("export TOKEN=\"$(cat '"), std::string::npos) << h;
    // No incident for the rewrite, as for the same choice in any terminal.
    EXPECT_TRUE(world_.waitConsole("🚨 [VIOLATION] Sensitive Data Detected", mark));
}

TEST_F(XtermShellHook, ProceedAnywayRunsTheLineAndTheServerRecordsTheIgnoredSubmission) {
    run(std::string("export TOKEN=") + TOKEN_SECRET);
    ASSERT_TRUE(waitFor([&] { return promptWindow().has_value(); }, 30s)) << world_.console();
    ASSERT_TRUE(pressPromptButton("Proceed Anyway")) << world_.console();
    ASSERT_TRUE(waitFor([&] { return !promptWindow().has_value(); }, 30s));
    ASSERT_TRUE(user_.activate(window_));
    run("echo \"$TOKEN\" > $HOME/token");
    ASSERT_TRUE(waitFor([&] { return shell_test::readFile(home_ / "token") == std::string(TOKEN_SECRET) + "\n"; }, 30s))
        << world_.console();
    run("history -a; echo DONE > $HOME/done");
    ASSERT_TRUE(waitFor([&] { return shell_test::readFile(home_ / "done") == "DONE\n"; }, 30s));
    // The user chose to run it as typed: the history holds it, as it would without the agent.
    const std::string h = history();
    std::printf("history after Proceed Anyway:\n%s\n", h.c_str());
    EXPECT_NE(h.find(std::string("export TOKEN=") + TOKEN_SECRET), std::string::npos) << h;
    nlohmann::json incidents;
    ASSERT_TRUE(waitFor([&] { return (incidents = world_.server().list("incidents")).size() == 1; }, 30s))
        << incidents.dump();
    const std::string record = incidents.dump();
    std::printf("incident: %s\n", record.c_str());
    EXPECT_NE(record.find("Ignored submission"), std::string::npos) << record;
    EXPECT_NE(record.find("xterm"), std::string::npos) << record;
    EXPECT_EQ(record.find(TOKEN_SECRET), std::string::npos);
}

}  // namespace
}  // namespace fl::e2e
