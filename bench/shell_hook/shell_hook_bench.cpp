// shell_hook_bench [rounds]: prints what the shell hook adds to one command line.
//  1. the client's start and exit with no agent (what the hook would cost if it spawned it),
//     next to /bin/true, the cheapest process there is;
//  2. the client's whole round trip against a socket that answers "run" at once;
//  3. an interactive bash typing `:` lines, with the hook sourced and no agent, against the same
//     bash without the hook: the difference per line is the hook's cost when the agent is absent.
// The machine is shared: compare the figures of one run with each other; medians are printed.
#include "posix/unix_submission_listener.h"
#include "pty_terminal.h"
#include "relay/submission_protocol.h"
#include "runtime/run_loop.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

struct Figures {
    double p50 = 0;
    double p99 = 0;
};
Figures figures(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

// Runs `argv` with `input` on its standard input, waits for it; the time from spawn to exit.
double timedRun(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& input) {
    int in[2];
    if (::pipe(in) != 0) return 0;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const auto start = Clock::now();
    pid_t pid = 0;
    posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    ::close(in[0]);
    (void)!::write(in[1], input.data(), input.size());
    ::close(in[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    const auto took = Clock::now() - start;
    posix_spawn_file_actions_destroy(&actions);
    return us(took);
}

// Time for an interactive bash to run `lines` lines of `:` and then print a marker.
double bashLines(const fs::path& dir, bool hooked, int lines) {
    const auto rc = dir / (hooked ? "rc-hooked" : "rc-plain");
    {
        std::ofstream out(rc);
        out << "PS1='READY> '\n";
        if (hooked) out << "eval \"$('" FL_HOOK_CLIENT "' init bash)\"\n";
    }
    fl::test_support::PtyTerminal terminal(
        {"/bin/bash", "--noprofile", "--rcfile", rc.string(), "-i"},
        {"HOME=" + dir.string(), "TERM=xterm", "PATH=/usr/bin:/bin", "XDG_RUNTIME_DIR=" + (dir / "run").string()});
    if (!terminal.waitFor("READY> ")) return -1;
    std::string keys;
    for (int i = 0; i < lines; ++i) keys += ":\r";
    keys += "echo DONE-$((20+22))\r";
    const auto start = Clock::now();
    terminal.type(keys);
    if (!terminal.waitFor("DONE-42", 120000ms)) return -1;
    return us(Clock::now() - start);
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(10, std::atoi(argv[1])) : 200;
    const fs::path dir = fs::temp_directory_path() / ("fl-hook-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir / "run");
    const std::vector<std::string> absentEnv{"XDG_RUNTIME_DIR=" + (dir / "run").string()};

    // 1. Process start costs.
    std::vector<double> trueRuns, clientAbsent;
    for (int i = 0; i < rounds; ++i) {
        trueRuns.push_back(timedRun({"/bin/true"}, absentEnv, ""));
        clientAbsent.push_back(
            timedRun({FL_HOOK_CLIENT, "submit", "--app", "bash", "--pid", std::to_string(::getpid())}, absentEnv, "ls\n"));
    }
    // 2. A round trip against a socket that answers at once.
    fl::RunLoopExecutor loop;
    fl::posix::UnixSubmissionListener listener{loop};
    const std::string socket = (dir / "run" / "ferrowline" / "submissions.sock").string();
    if (!listener.listen(socket, [](fl::ReceivedFrame, std::shared_ptr<fl::SubmissionReply> reply) {
            reply->send(fl::relay::encodeAnswer({fl::relay::Verdict::run, {}}), true);
        })) {
        std::fprintf(stderr, "cannot listen on %s\n", socket.c_str());
        return 1;
    }
    std::thread server([&] { loop.run(); });
    std::vector<double> roundTrips;
    for (int i = 0; i < rounds; ++i) {
        roundTrips.push_back(
            timedRun({FL_HOOK_CLIENT, "submit", "--app", "bash", "--pid", std::to_string(::getpid())}, absentEnv, "ls\n"));
    }
    loop.stop();
    server.join();
    listener.close();

    // 3. bash with and without the hook, no agent, alternating so load hits both alike.
    const int lines = 200;
    std::vector<double> plain, hooked;
    for (int i = 0; i < 5; ++i) {
        plain.push_back(bashLines(dir, false, lines) / lines);
        hooked.push_back(bashLines(dir, true, lines) / lines);
    }
    const auto t = figures(trueRuns), a = figures(clientAbsent), r = figures(roundTrips);
    const auto p = figures(plain), h = figures(hooked);
    std::printf("shell hook (%d rounds; microseconds, p50 / p99)\n", rounds);
    std::printf("  /bin/true start+exit                       %8.0f / %8.0f\n", t.p50, t.p99);
    std::printf("  ferrowline-hook, no agent, start+exit      %8.0f / %8.0f\n", a.p50, a.p99);
    std::printf("  ferrowline-hook round trip, agent answers  %8.0f / %8.0f\n", r.p50, r.p99);
    std::printf("  bash per line without hook (median of 5)   %8.0f\n", p.p50);
    std::printf("  bash per line with hook, no agent          %8.0f\n", h.p50);
    std::printf("  hook's cost per line with no agent         %8.0f\n", h.p50 - p.p50);
    fs::remove_all(dir);
    return 0;
}
