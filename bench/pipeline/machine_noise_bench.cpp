// How much this machine alone delays a thread, with none of our code involved: the two things
// the held-back Return does, waking from a 100 ms sleep and then a short burst of work, timed
// the same way, with the same stall monitor and the same sorting of late wake-ups as
// pipeline_bench. Run it next to pipeline_bench: a tail here is a tail there.

#include "runtime/clock.h"
#include "stall_monitor.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

using namespace fl;

namespace {

double ms(Duration d) { return toSeconds(d) * 1000.0; }

// Time this thread has spent ready to run but waiting for a CPU.
double runDelayMs() {
    std::ifstream in("/proc/thread-self/schedstat");
    unsigned long long onCpu = 0, waiting = 0;
    in >> onCpu >> waiting;
    return static_cast<double>(waiting) / 1e6;
}

double threadCpuMs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

void printRow(const char* name, std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const auto at = [&](double p) {
        return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
    };
    const auto over = std::count_if(values.begin(), values.end(), [](double v) { return v > 5.0; });
    std::printf("  %-34s p50 %7.3f  p90 %7.3f  p99 %7.3f  max %7.3f ms   over 5 ms: %td of %zu\n", name, at(0.50),
                at(0.90), at(0.99), values.back(), over, values.size());
}

// The same few hundred microseconds of work over a working set of `bytes`; returns wall and
// thread CPU time. Reading a large set after an idle spell is what the engine's scan does.
std::pair<double, double> fixedWork(const std::vector<unsigned char>& data, int passes) {
    const TimePoint start = MonoClock::now();
    const double cpuStart = threadCpuMs();
    unsigned long sum = 0;
    for (int p = 0; p < passes; ++p) {
        for (std::size_t i = 0; i < data.size(); i += 64) sum += data[i] * (i + static_cast<std::size_t>(p));
    }
    asm volatile("" : : "r"(sum));  // keeps the loop from being optimised away
    return {ms(MonoClock::now() - start), threadCpuMs() - cpuStart};
}

}  // namespace

int main(int argc, char** argv) {
    const int iterations = argc > 1 ? std::max(10, std::atoi(argv[1])) : 200;
    const std::vector<unsigned char> large(4u << 20, 1);
    const std::vector<unsigned char> small(4096, 1);
    const bench::StallMonitor stalls(std::chrono::milliseconds(10), std::chrono::milliseconds(5));
    std::vector<double> sleepLate, largeWall, smallWall;
    int slowWithCpu = 0, lateWakes = 0, stalled = 0, waited = 0, unexplained = 0;
    for (int i = 0; i < iterations; ++i) {
        const double delayBefore = runDelayMs();
        const TimePoint due = MonoClock::now() + std::chrono::milliseconds(100);
        std::this_thread::sleep_until(due);
        const TimePoint woke = MonoClock::now();
        sleepLate.push_back(ms(woke - due));
        if (ms(woke - due) > 5.0) {
            // Sorted as pipeline_bench sorts its slow runs.
            ++lateWakes;
            if (stalls.stalledDuring(due, woke)) {
                ++stalled;
            } else if (runDelayMs() - delayBefore > 5.0) {
                ++waited;
            } else {
                ++unexplained;
            }
        }
        const auto [wall, cpu] = fixedWork(large, 1);
        largeWall.push_back(wall);
        if (wall > 5.0 && cpu > 0.9 * wall) ++slowWithCpu;
        smallWall.push_back(fixedWork(small, 12000).first);
    }
    std::printf("machine noise: %d rounds of a 100 ms sleep, then fixed work\n", iterations);
    printRow("100 ms sleep, lateness", sleepLate);
    std::printf("  sleeps over 5 ms late: %d; a stall: %d, waited for a CPU: %d, none of these: %d\n", lateWakes,
                stalled, waited, unexplained);
    printRow("fixed work over 4 MB, duration", largeWall);
    printRow("fixed work over 4 KB, duration", smallWall);
    std::printf("  4 MB runs over 5 ms that the thread was charged as CPU time: %d\n", slowWithCpu);
    return 0;
}
