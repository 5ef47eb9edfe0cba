// The shell hook alone: an interactive bash or zsh in a pseudo-terminal sources the lines
// `ferrowline-hook init` prints, and a scripted agent serves the socket. What the shell ran is
// read from the terminal: each command prints an arithmetic result that its typed text does
// not contain.
#include "posix/unix_submission_listener.h"
#include "pty_terminal.h"
#include "relay/submission_protocol.h"
#include "runtime/run_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fl {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// How the scripted agent answers one line.
using Script = std::function<void(const std::string& text, const std::shared_ptr<SubmissionReply>& reply)>;

// Ends the reply with a verdict and, for a rewrite, the replacement line. The closing answer goes
// with true, while the pending frame in the hold test goes with false and is followed by another
// answer.
void answer(const std::shared_ptr<SubmissionReply>& reply, relay::Verdict verdict, std::string line = {}) {
    reply->send(relay::encodeAnswer({verdict, std::move(line)}), true);
}

// A scripted agent: a Unix-socket listener run by its own run loop on its own thread. Registration
// frames are only counted. Each submission's text is recorded and its reply kept, and then the
// current script answers it. A script that never answers leaves the shell waiting on that reply.
class Agent {
public:
    explicit Agent(std::string socketPath) : path_(std::move(socketPath)) {}
    ~Agent() { stop(); }

    void start() {
        // The listener is set up by a task posted to the loop, so it lives on the loop's thread.
        // start spins until that task has run and then requires listen to have succeeded.
        thread_ = std::thread([this] {
            loop_.post([this] {
                listening_ = listener_.listen(path_, [this](ReceivedFrame frame, std::shared_ptr<SubmissionReply> reply) {
                    const auto kind = static_cast<relay::FrameKind>(frame.kind);
                    const auto decoded = relay::decodeSubmission(frame.payload, kind);
                    // Frames that do not decode to a submission are closed and never recorded.
                    if (!std::holds_alternative<relay::Submission>(decoded)) return reply->close();
                    if (kind == relay::FrameKind::registration) {
                        ++registrations_;
                        return reply->close();
                    }
                    Script script;
                    {
                        std::lock_guard lock(mutex_);
                        texts_.push_back(std::get<relay::Submission>(decoded).text);
                        // The script is copied under the lock and called outside it, so setScript
                        // from the test thread does not race the call.
                        script = script_;
                        // Holding every reply keeps it alive after the handler returns, until the
                        // agent is destroyed, so a silent or pending script leaves it unanswered
                        // rather than dropped.
                        kept_.push_back(reply);
                    }
                    if (script) script(std::get<relay::Submission>(decoded).text, reply);
                });
                started_ = true;
            });
            loop_.run();
            // Runs after run returns, that is after stop, still on the loop's thread.
            listener_.close();
        });
        while (!started_) std::this_thread::sleep_for(1ms);
        // ASSERT_TRUE in a helper returns only from start, while the fatal failure is still
        // recorded for the test.
        ASSERT_TRUE(listening_);
    }
    void stop() {
        // Returns at once if the agent was never started or was already joined, so the destructor
        // may follow an explicit stop.
        if (!thread_.joinable()) return;
        loop_.stop();
        thread_.join();
    }
    void setScript(Script script) {
        std::lock_guard lock(mutex_);
        script_ = std::move(script);
    }
    std::vector<std::string> texts() {
        std::lock_guard lock(mutex_);
        return texts_;
    }
    int registrations() const { return registrations_; }

private:
    std::string path_;
    RunLoopExecutor loop_;
    posix::UnixSubmissionListener listener_{loop_};
    std::thread thread_;
    std::atomic<bool> started_{false};
    std::atomic<bool> listening_{false};
    std::atomic<int> registrations_{0};
    std::mutex mutex_;
    Script script_;
    std::vector<std::string> texts_;
    // Replies of every answered submission, kept only so they stay alive.
    std::vector<std::shared_ptr<SubmissionReply>> kept_;
};

struct Shell {
    std::string name;
    std::string path;
};

class ShellHookTest : public ::testing::TestWithParam<Shell> {
protected:
    ShellHookTest() {
        static int counter = 0;
        // Each test gets its own directory, named by process id and a counter, and stale contents
        // from an earlier run are removed.
        dir = fs::temp_directory_path() / ("fl-hook-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
        fs::remove_all(dir);
        fs::create_directories(dir / "run");
        // The run folder becomes XDG_RUNTIME_DIR for the shell, with owner-only permissions
        // replacing any others; the hook's socket path lies under it.
        fs::permissions(dir / "run", fs::perms::owner_all, fs::perm_options::replace);
        socket = (dir / "run" / "ferrowline" / "submissions.sock").string();
        // The client, through a wrapper that counts its starts.
        client = (dir / "client").string();
        // The wrapper appends one line to starts each time it runs and then execs the real client
        // with the same arguments. clientStarts counts those lines.
        std::ofstream(client) << "#!/bin/sh\necho x >> '" << (dir / "starts").string() << "'\nexec '" FL_HOOK_CLIENT "' \"$@\"\n";
        fs::permissions(client, fs::perms::owner_all);
    }
    ~ShellHookTest() override {
        // The terminal is reset first so the shell ends before the agent stops; the directory is
        // removed last.
        terminal.reset();
        agent.reset();
        fs::remove_all(dir);
    }

    void startAgent(Script script) {
        agent = std::make_unique<Agent>(socket);
        agent->setScript(std::move(script));
        agent->start();
    }

    // Starts the shell with the hook sourced (plus `extra` lines of its start-up file) and waits
    // for its prompt.
    void startShell(const std::string& extra = {}, int deadlineMs = 3000) {
        const Shell& shell = GetParam();
        if (!fs::exists(shell.path)) GTEST_SKIP() << shell.path << " is not installed";
        std::string init;
        {
            // The hook's shell code is taken from the real client's own init output for this
            // shell.
            const std::string command = std::string(FL_HOOK_CLIENT) + " init " + shell.name;
            FILE* p = ::popen(command.c_str(), "r");
            char buffer[4096];
            std::size_t n;
            while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) init.append(buffer, n);
            ::pclose(p);
        }
        // Point the hook at the counting wrapper.
        const auto at = init.find(FL_HOOK_CLIENT);
        ASSERT_NE(at, std::string::npos);
        // Only the first occurrence of the client path is replaced.
        init.replace(at, std::string(FL_HOOK_CLIENT).size(), client);
        // zsh finds .zshrc through ZDOTDIR, which is set to this directory; bash is handed the
        // file with --rcfile.
        const std::string rc = (dir / (shell.name == "zsh" ? ".zshrc" : "bashrc")).string();
        // PS1 and PROMPT are both set so either shell shows the READY> marker that startShell
        // waits for. History goes to a file inside the test directory.
        std::ofstream(rc) << "PS1='READY> '\nPROMPT='READY> '\nHISTFILE='" << (dir / "history").string() << "'\n"
                          << init << extra;
        std::vector<std::string> argv = shell.name == "zsh"
                                            ? std::vector<std::string>{shell.path, "-i"}
                                            : std::vector<std::string>{shell.path, "--noprofile", "--rcfile", rc, "-i"};
        // PATH is narrowed to system folders, and the deadline variable passes deadlineMs to the
        // hook.
        terminal = std::make_unique<test_support::PtyTerminal>(
            argv, std::vector<std::string>{"HOME=" + dir.string(), "ZDOTDIR=" + dir.string(), "TERM=xterm",
                                           "PATH=/usr/bin:/bin", "XDG_RUNTIME_DIR=" + (dir / "run").string(),
                                           "FERROWLINE_HOOK_DEADLINE_MS=" + std::to_string(deadlineMs), "LANG=C.UTF-8"});
        // A prompt that never appears fails the start and prints all terminal output seen so far.
        ASSERT_TRUE(terminal->waitFor("READY> ")) << terminal->output();
    }

    int clientStarts() {
        std::ifstream in(dir / "starts");
        int n = 0;
        std::string line;
        while (std::getline(in, line)) ++n;
        return n;
    }

    fs::path dir;
    std::string socket;
    std::string client;
    std::unique_ptr<Agent> agent;
    std::unique_ptr<test_support::PtyTerminal> terminal;
};

// With no agent listening, lines must still run, and the hook must not start the client even once.
TEST_P(ShellHookTest, WithoutTheAgentLinesRunAndTheHookStartsNoProcess) {
    startShell();
    // \r is the Enter key. Output such as RAN-42 appears only if the line ran, since the typed
    // text shows $((40+2)).
    terminal->type("echo RAN-$((40+2))\r");
    ASSERT_TRUE(terminal->waitFor("RAN-42")) << terminal->output();
    terminal->type("echo RAN-$((50+5))\r");
    ASSERT_TRUE(terminal->waitFor("RAN-55")) << terminal->output();
    EXPECT_EQ(clientStarts(), 0);
}

TEST_P(ShellHookTest, ACleanLineRunsOnceAndUnchanged) {
    // An agent that answers run to every line.
    startAgent([](const std::string&, const auto& reply) { answer(reply, relay::Verdict::run); });
    startShell();
    terminal->type("echo CLEAN-$((6*7))\r");
    ASSERT_TRUE(terminal->waitFor("CLEAN-42")) << terminal->output();
    EXPECT_EQ(agent->texts(), std::vector<std::string>{"echo CLEAN-$((6*7))"});
    // The shell announced itself once at start, and the client ran for that and the line.
    EXPECT_EQ(agent->registrations(), 1);
    // Two starts: one for the registration and one for the line.
    EXPECT_EQ(clientStarts(), 2);
    terminal->type("echo AGAIN-$((1+1))\r");
    ASSERT_TRUE(terminal->waitFor("AGAIN-2"));
    // A single CLEAN-42 shows that the first line did not run again when the next one was
    // submitted.
    EXPECT_EQ(terminal->count("CLEAN-42"), 1);
}

TEST_P(ShellHookTest, AHeldLineStaysInTheEditorUntilTheAgentLetsItRun) {
    std::atomic<bool> allow{false};
    // Until allow is set, each line gets a pending frame and then a hold. After that, the same
    // text is answered run.
    startAgent([&](const std::string&, const auto& reply) {
        if (allow) return answer(reply, relay::Verdict::run);
        reply->send(relay::encodeAnswer({relay::Verdict::pending, {}}), false);
        answer(reply, relay::Verdict::hold);
    });
    startShell();
    terminal->type("echo HELD-$((3*3))\r");
    // Polls for up to 2 s (200 × 10 ms) for the submission to reach the agent.
    for (int i = 0; i < 200 && agent->texts().empty(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(agent->texts().size(), 1u);
    // The 300 ms pause gives a line that ran by mistake time to print its output.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(terminal->count("HELD-9"), 0) << terminal->output();
    // Return again: the same line is still there and now runs.
    allow = true;
    terminal->type("\r");
    ASSERT_TRUE(terminal->waitFor("HELD-9")) << terminal->output();
    // Both Enter presses sent the identical text, so the held line stayed in the editor unchanged.
    EXPECT_EQ(agent->texts(), (std::vector<std::string>{"echo HELD-$((3*3))", "echo HELD-$((3*3))"}));
}

TEST_P(ShellHookTest, ARewriteReplacesTheLineForReviewAndOnlyTheNewLineRuns) {
    // Lines containing SECRET are rewritten; every other line, including the rewrite itself, is
    // answered run.
    startAgent([](const std::string& text, const auto& reply) {
        if (text.find("SECRET") != std::string::npos)
            return answer(reply, relay::Verdict::rewrite, "echo REWRITTEN-$((2+3))");
        answer(reply, relay::Verdict::run);
    });
    startShell();
    terminal->type("echo SECRET-$((1+1))\r");
    for (int i = 0; i < 500 && agent->texts().empty(); ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(300ms);
    // The rewrite only replaces the editor's text; it must not run until Enter is pressed again.
    EXPECT_EQ(terminal->count("REWRITTEN-5"), 0);
    terminal->type("\r");
    ASSERT_TRUE(terminal->waitFor("REWRITTEN-5")) << terminal->output();
    // SECRET-2 never appears, so the original line never ran.
    EXPECT_EQ(terminal->count("SECRET-2"), 0);
    EXPECT_EQ(agent->texts(), (std::vector<std::string>{"echo SECRET-$((1+1))", "echo REWRITTEN-$((2+3))"}));
}

// The user gives up waiting on the prompt (Ctrl+C): the agent had found something, so the line
// does not run, and the shell takes the next one.
TEST_P(ShellHookTest, InterruptingTheWaitOnAnOpenPromptKeepsTheLineFromRunning) {
    // Lines containing PEND get a pending frame and nothing more, so the hook keeps waiting.
    startAgent([](const std::string& text, const auto& reply) {
        if (text.find("PEND") != std::string::npos)
            return reply->send(relay::encodeAnswer({relay::Verdict::pending, {}}), false);
        answer(reply, relay::Verdict::run);
    });
    startShell();
    terminal->type("echo PEND-$((3*3))\r");
    for (int i = 0; i < 500 && agent->texts().empty(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(agent->texts().size(), 1u);
    std::this_thread::sleep_for(300ms);
    // \x03 is Ctrl+C, which interrupts the hook's wait on the open prompt.
    terminal->type("\x03");
    terminal->type("echo NEXT-$((1+1))\r");
    ASSERT_TRUE(terminal->waitFor("NEXT-2")) << terminal->output();
    EXPECT_EQ(terminal->count("PEND-9"), 0) << terminal->output();
}

// Fail open: whatever goes wrong before the agent decided, the line runs.
TEST_P(ShellHookTest, ASilentOrNonsensicalAgentLetsTheLineRunAfterTheHooksOwnDeadline) {
    // Shared with the agent thread, which reads it on each submission to pick a misbehaviour.
    std::atomic<int> mode{0};
    startAgent([&](const std::string&, const auto& reply) {
        // Modes 1 and 2 send replies that are not a usable answer; mode 0 sends nothing.
        if (mode == 1) reply->send("FLRY\x01\x10\x00\x00\x00\x01\x42", true);
        if (mode == 2) reply->send("nonsense", true);
        // mode 0: never answers.
    });
    // A 400 ms hook deadline keeps the silent case short; the elapsed check then shows the line
    // waited at least that long.
    startShell({}, 400);
    const auto start = std::chrono::steady_clock::now();
    terminal->type("echo SLOW-$((4+4))\r");
    ASSERT_TRUE(terminal->waitFor("SLOW-8")) << terminal->output();
    EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
    mode = 1;
    terminal->type("echo GARBAGE-$((5+5))\r");
    ASSERT_TRUE(terminal->waitFor("GARBAGE-10")) << terminal->output();
    mode = 2;
    terminal->type("echo NONSENSE-$((6+6))\r");
    ASSERT_TRUE(terminal->waitFor("NONSENSE-12")) << terminal->output();
}

TEST_P(ShellHookTest, AMegabyteLineAndBytesThatAreNotTextReachTheAgentExactly) {
    startAgent([](const std::string&, const auto& reply) { answer(reply, relay::Verdict::run); });
    const bool zsh = GetParam().name == "zsh";
    // Lines put straight into the editor by a key of the test (typing a megabyte takes ages).
    std::string big = "echo BIG-$((6*7)) #";
    // Pads the line with 'a' to exactly relay::MAX_TEXT_BYTES bytes in total.
    big += std::string(relay::MAX_TEXT_BYTES - big.size(), 'a');
    std::ofstream(dir / "big") << big;
    const std::string invalid = "echo BAD-$((2+2)) #\xff\xfe";
    // Taking 22 characters keeps the bytes after the embedded NUL, which a plain literal would
    // drop.
    const std::string withNul = std::string("echo NUL-$((1+2)) #\0x", 22);
    std::ofstream(dir / "bad") << invalid;
    std::ofstream(dir / "nul") << withNul;
    // Builds a start-up line that binds Ctrl+X followed by k to load the named file into the
    // editor: a zle widget setting BUFFER for zsh, or bind -x setting READLINE_LINE for bash.
    auto key = [&](const std::string& name, char k) {
        const std::string file = (dir / name).string();
        if (zsh)
            return "fl-" + name + "() { BUFFER=$(<'" + file + "'); }\nzle -N fl-" + name + "\nbindkey '^X" + k +
                   "' fl-" + name + "\n";
        return "bind -x '\"\\C-x" + std::string(1, k) + "\": READLINE_LINE=$(<" + file + ")'\n";
    };
    const std::string extra = key("big", 'b') + key("bad", 'v') + key("nul", 'n');
    // A 20 s hook deadline leaves room for the megabyte line to be sent before the hook gives up.
    startShell(extra, 20000);
    terminal->type("\x18v\r");
    ASSERT_TRUE(terminal->waitFor("BAD-4")) << terminal->output();
    // The literal is split so that the hex escape does not absorb the b; "\x18b" would be read as
    // one escape.
    terminal->type("\x18" "b\r");
    // Allows up to 120 s for the megabyte line to reach the agent and run.
    ASSERT_TRUE(terminal->waitFor("BIG-42", 120000ms));
    auto texts = agent->texts();
    // The bad line arrives first and the big one second. On failure, the message prints the size
    // of the first text that arrived.
    ASSERT_EQ(texts.size(), 2u) << (texts.empty() ? 0 : texts[0].size());
    EXPECT_EQ(texts[0], invalid);
    EXPECT_EQ(texts[1].size(), big.size());
    EXPECT_EQ(texts[1], big);
    // Only zsh is given the NUL line, because a bash variable cannot hold a NUL byte.
    if (zsh) {
        terminal->type("\x18n\r");
        ASSERT_TRUE(terminal->waitFor("NUL-3")) << terminal->output();
        texts = agent->texts();
        ASSERT_EQ(texts.size(), 3u);
        EXPECT_EQ(texts[2], std::string("echo NUL-$((1+2)) #\0x", 22));
    }
}

// Each test runs once for bash and once for zsh and is named after the shell. A shell that is not
// installed is skipped in startShell.
INSTANTIATE_TEST_SUITE_P(Shells, ShellHookTest,
                         ::testing::Values(Shell{"bash", "/bin/bash"}, Shell{"zsh", "/usr/bin/zsh"}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace fl
