// In-process throughput of the detection library (no HTTP), and the cost of building it.

#include "bench_text.h"
#include "engine/detect/detector_factory.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// CPU time of this thread: the machine is shared, and wall time mostly measures the neighbours.
double cpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double medianOf(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void throughput(const fl::detect::SecretDetector& detector, const char* name, const std::string& text) {
    std::vector<double> cpuRates, wallRates;
    std::size_t findings = 0;
    for (int run = 0; run < 7; ++run) {
        const auto start = Clock::now();
        const double cpuStart = cpuSeconds();
        findings = detector.detect(text).size();
        const double mb = static_cast<double>(text.size()) / 1e6;
        cpuRates.push_back(mb / (cpuSeconds() - cpuStart));
        wallRates.push_back(mb / seconds(Clock::now() - start));
    }
    std::printf("  %-14s %6.1f MB/s of CPU time, %6.1f MB/s wall; medians of 7 (%zu MB, %zu findings)\n", name,
                medianOf(cpuRates), medianOf(wallRates), text.size() >> 20, findings);
}

}  // namespace

int main() {
    std::string error;
    auto start = Clock::now();
    auto detector = fl::detect::buildDetector(std::nullopt, nullptr, error);
    if (!detector) {
        std::fprintf(stderr, "catalogue does not compile: %s\n", error.c_str());
        return 1;
    }
    std::printf("  compile        %6.0f ms (%zu detectors)\n", seconds(Clock::now() - start) * 1000,
                detector->entries().size());

    throughput(*detector, "benign", fl::bench::benignText(32u << 20));
    throughput(*detector, "secret-dense", fl::bench::secretDenseText(4u << 20));

    // Short messages, as typed into a chat box.
    const std::string message = fl::bench::benignText(1024);
    std::vector<double> micros;
    for (int i = 0; i < 2000; ++i) {
        start = Clock::now();
        (void)detector->detect(message);
        micros.push_back(seconds(Clock::now() - start) * 1e6);
    }
    std::sort(micros.begin(), micros.end());
    std::printf("  1 KB message   p50 %.1f us, p99 %.1f us\n", micros[micros.size() / 2], micros[micros.size() * 99 / 100]);
    return 0;
}
