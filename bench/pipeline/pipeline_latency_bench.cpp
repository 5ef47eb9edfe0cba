// Added latency of a held-back Return for a clean 1 KB message: from the tap event to the
// re-injected Return reaching the app, on the virtual desktop with the real engine. The fixed
// 100 ms pause before the re-injection is subtracted.
//
// Besides the figure over all runs it prints where the time went (tap to verdict, the pause's
// overrun), the same figure over the runs that no machine stall touched, and what the scheduler
// counted for the slowest runs. On a shared virtual machine the tail comes from threads that are
// not run on time, or that need many times their usual CPU time for the same work; README.md
// says how to read the figures.

#include "pipeline_world.h"
#include "stall_monitor.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using namespace fl;
using namespace fl::pipeline_test;
using namespace std::chrono_literals;

namespace {

constexpr Duration PAUSE = 100ms;
constexpr double TARGET_P99_MS = 10.0;

// Keeps when the pipeline announced its verdict; everything else it says is dropped.
class VerdictClock : public Console {
public:
    std::optional<TimePoint> verdictAt;
    void print(std::string_view line) override {
        if (!verdictAt && line.find("Content safe") != std::string_view::npos) verdictAt = MonoClock::now();
    }
};

std::string cleanMessage() {
    const std::string sentence = "The quick brown fox jumps over the lazy dog while the team plans lunch. ";
    std::string text;
    while (text.size() < 1024) text += sentence;
    text.resize(1024);
    return text;
}

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const std::size_t index =
        std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())));
    return values[index];
}

double ms(Duration d) { return toSeconds(d) * 1000.0; }

void printRow(const char* name, const std::vector<double>& values) {
    if (values.empty()) {
        std::printf("  %-26s no runs\n", name);
        return;
    }
    const auto over = std::count_if(values.begin(), values.end(), [](double v) { return v > TARGET_P99_MS; });
    std::printf("  %-26s p50 %7.3f  p90 %7.3f  p99 %7.3f  max %7.3f ms   over 10 ms: %td of %zu\n", name,
                percentile(values, 0.50), percentile(values, 0.90), percentile(values, 0.99),
                *std::max_element(values.begin(), values.end()), over, values.size());
}

std::string loadAverage() {
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) != 3) return "unknown";
    char text[64];
    std::snprintf(text, sizeof text, "%.2f %.2f %.2f", load[0], load[1], load[2]);
    return text;
}

// What the scheduler counted for the threads of these processes: time on a CPU and time ready
// to run but waiting for one. A virtual CPU that the host does not run shows up in neither (a
// stall), or as on-CPU time for work that usually takes a fraction of it.
struct ThreadTimes {
    double onCpuMs = 0;
    double waitingMs = 0;
};

ThreadTimes threadTimes(const std::vector<int>& pids, const std::vector<int>& skipTids) {
    unsigned long long onCpu = 0, waiting = 0;
    for (int pid : pids) {
        std::error_code ec;
        for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
            const int tid = std::atoi(task.path().filename().c_str());
            if (std::find(skipTids.begin(), skipTids.end(), tid) != skipTids.end()) continue;
            std::ifstream in(task.path() / "schedstat");
            unsigned long long ran = 0, waited = 0;
            if (in >> ran >> waited) {
                onCpu += ran;
                waiting += waited;
            }
        }
    }
    return ThreadTimes{static_cast<double>(onCpu) / 1e6, static_cast<double>(waiting) / 1e6};
}

struct Run {
    int index;
    double addedMs;      // tap to re-injected Return, the 100 ms pause subtracted
    double verdictMs;    // tap to the verdict (focus lookup, rules, the engine round trip)
    double overrunMs;    // how much later than 100 ms after the verdict the Return arrived
    double onCpuMs;      // the agent's and the engine's threads, summed
    double cpuWaitMs;
    bool stalled;        // a machine stall overlapped a stretch where the pipeline had work to do
};

// Sorts the runs over the target by what the machine did to them, in this order: a stall
// overlapped it; its threads waited over 5 ms for a CPU; they ran over five times the usual CPU
// time for the same work. What is left is latency the machine does not explain: a late timer,
// a lost wake-up or a network wait would land there, with idle threads and no stall.
void printAttribution(const std::vector<Run>& runs, double usualOnCpuMs) {
    int slow = 0, stalled = 0, waited = 0, slowCpu = 0, unexplained = 0;
    std::vector<const Run*> left;
    for (const Run& r : runs) {
        if (r.addedMs <= TARGET_P99_MS) continue;
        ++slow;
        if (r.stalled) {
            ++stalled;
        } else if (r.cpuWaitMs > 5.0) {
            ++waited;
        } else if (r.onCpuMs > 5.0 * usualOnCpuMs) {
            ++slowCpu;
        } else {
            ++unexplained;
            left.push_back(&r);
        }
    }
    std::printf("  runs over 10 ms: %d; a stall: %d, waited for a CPU: %d, 5x the usual CPU time: %d, "
                "none of these: %d\n",
                slow, stalled, waited, slowCpu, unexplained);
    for (const Run* r : left) {
        std::printf("    none of these: run %d, added %.1f, verdict %.1f, overrun %.1f, on CPU %.1f, waiting %.1f ms\n",
                    r->index, r->addedMs, r->verdictMs, r->overrunMs, r->onCpuMs, r->cpuWaitMs);
    }
}

void printSlowest(std::vector<Run> runs, std::size_t count) {
    std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.addedMs > b.addedMs; });
    std::printf("  slowest runs (ms):  run   added  verdict  overrun  threads on CPU  waiting for CPU  stall\n");
    for (std::size_t i = 0; i < std::min(count, runs.size()); ++i) {
        const Run& r = runs[i];
        std::printf("                    %5d %7.1f  %7.1f  %7.1f  %14.1f  %15.1f  %s\n", r.index, r.addedMs,
                    r.verdictMs, r.overrunMs, r.onCpuMs, r.cpuWaitMs, r.stalled ? "yes" : "no");
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int iterations = argc > 1 ? std::max(10, std::atoi(argv[1])) : 200;
    // --bare: only the timing, without the stall monitor and the scheduler reads, to check that
    // they do not change what is measured.
    const bool bare = argc > 2 && std::string_view(argv[2]) == "--bare";
    RunLoopExecutor launcherLoop;
    posix::PosixProcessLauncher launcher(launcherLoop);
    std::string error;
    const auto exe = bundledEngine();
    auto engine = EngineProcess::launch(launcher, exe, exe.parent_path().parent_path(), error);
    if (!engine) {
        std::cerr << "engine: " << error << "\n";
        return 1;
    }
    RunLoopExecutor main;
    VerdictClock console;
    PipelineWorld world(main, console, engine->port(), engine->token());
    // Wait until the detector answers.
    auto ready = spawn(main, world.scanner.scan("warm up"));
    world.runUntil([&] { return ready.done(); }, 30s);
    for (int i = 0; i < 50; ++i) {
        auto again = spawn(main, world.scanner.scan("warm up " + std::to_string(i)));
        world.runUntil([&] { return again.done(); }, 5s);
    }

    const std::string loadBefore = loadAverage();
    std::optional<bench::StallMonitor> stalls;
    if (!bare) stalls.emplace(10ms, 5ms);
    const std::vector<int> skipTids = stalls ? stalls->threadIds() : std::vector<int>{};
    auto times = [&, pids = std::vector<int>{getpid(), engine->pid()}] {
        return bare ? ThreadTimes{} : threadTimes(pids, skipTids);
    };
    const TimePoint benchStart = MonoClock::now();
    const std::string message = cleanMessage();
    std::vector<Run> runs;
    for (int i = 0; i < iterations + 10; ++i) {
        world.platform.desktop.clearReceivedEvents(world.chat.pid);
        world.platform.desktop.setValue(world.chat.field, message);
        console.verdictAt.reset();
        const ThreadTimes before = times();
        const TimePoint pressed = main.now();
        if (world.platform.desktop.pressKey(key_code::RETURN)) {
            std::cerr << "the Return was not held back\n";
            return 1;
        }
        const bool arrived = world.runUntil(
            [&] { return !world.platform.desktop.receivedKeyDowns(world.chat.pid).empty(); }, 5s);
        const TimePoint arrivedAt = main.now();
        if (!arrived || !console.verdictAt) {
            std::cerr << (arrived ? "the message was not judged clean\n" : "no Return arrived\n");
            return 1;
        }
        const ThreadTimes after = times();
        if (i < 10) continue;  // the first ones warm caches and connections
        const TimePoint verdict = *console.verdictAt;
        // While the pause runs nothing of ours needs a CPU; a stall then delays nothing.
        const bool stalled = stalls && (stalls->stalledDuring(pressed, verdict) ||
                                        stalls->stalledDuring(verdict + PAUSE, arrivedAt));
        runs.push_back(Run{i - 10, ms(arrivedAt - pressed - PAUSE), ms(verdict - pressed),
                           ms(arrivedAt - verdict - PAUSE), after.onCpuMs - before.onCpuMs,
                           after.waitingMs - before.waitingMs, stalled});
    }
    const Duration elapsed = MonoClock::now() - benchStart;

    std::vector<double> added, verdicts, overruns, onCpu, clear;
    for (const Run& r : runs) {
        added.push_back(r.addedMs);
        onCpu.push_back(r.onCpuMs);
        verdicts.push_back(r.verdictMs);
        overruns.push_back(r.overrunMs);
        if (!r.stalled) clear.push_back(r.addedMs);
    }
    std::printf("pipeline clean 1 KB Return, added latency without the 100 ms pause (%d runs%s)\n", iterations,
                bare ? ", bare" : "");
    std::printf("  load average before %s, after %s\n", loadBefore.c_str(), loadAverage().c_str());
    printRow("added latency, all runs", added);
    printRow("  tap to verdict", verdicts);
    printRow("  pause overrun", overruns);
    const bool allMet = percentile(added, 0.99) <= TARGET_P99_MS;
    if (!stalls) {
        std::printf("  target p99 <= 10 ms: %s\n", allMet ? "met" : "missed");
        return 0;
    }
    std::printf("  machine stalls (a %.0f ms sleep on one of %zu CPUs late by over %.0f ms): %zu in %.1f s, "
                "worst %.1f ms\n",
                ms(stalls->tick()), stalls->cpuCount(), ms(stalls->threshold()), stalls->stallCount(),
                toSeconds(elapsed), ms(stalls->worstStall()));
    printRow("added latency, no stall", clear);
    const double usualOnCpu = percentile(onCpu, 0.5);
    std::printf("  threads of agent and engine on CPU per run: median %.2f ms\n", usualOnCpu);
    printAttribution(runs, usualOnCpu);
    printSlowest(runs, 5);
    const bool clearMet = !clear.empty() && percentile(clear, 0.99) <= TARGET_P99_MS;
    std::printf("  target p99 <= 10 ms: all runs %s, runs without a stall %s\n", allMet ? "met" : "missed",
                clearMet ? "met" : "missed");
    return 0;
}
