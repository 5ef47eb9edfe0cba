// Registry reads from the input tap's callback (isMonitored on every key press, getTargets on
// every click), alone and while another thread keeps replacing the registry.

#include "accessibility/target_manager.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace fl {
namespace {

std::vector<MonitoredApp> makeRegistry(int generation) {
    std::vector<MonitoredApp> apps;
    for (int i = 0; i < 50; ++i) {
        MonitoredApp app{"app-" + std::to_string(i), "Application " + std::to_string(i), true, {}, std::nullopt};
        for (int t = 0; t < 4; ++t) {
            app.targets.push_back(UITarget{"t" + std::to_string(t) + "-" + std::to_string(generation),
                                           t % 2 == 0 ? TargetType::input : TargetType::submit,
                                           {{SelectorType::role, MatchOperator::equals, "AXButton"},
                                            {SelectorType::domClass, MatchOperator::contains, "send"}}});
        }
        apps.push_back(std::move(app));
    }
    apps.push_back(MonitoredApp{"slack", "Slack", true, apps.front().targets, std::nullopt});
    return apps;
}

// Replaces the registry as fast as it can until destroyed (far more often than the hourly sync).
class BackgroundWriter {
public:
    explicit BackgroundWriter(TargetManager& manager)
        : thread_([this, &manager] {
              int generation = 0;
              while (!stop_.load(std::memory_order_relaxed)) {
                  manager.updateConfigs(makeRegistry(++generation));
                  writes_.fetch_add(1, std::memory_order_relaxed);
              }
          }) {}
    ~BackgroundWriter() {
        stop_ = true;
        thread_.join();
    }
    long writes() const { return writes_.load(); }

private:
    std::atomic<bool> stop_{false};
    std::atomic<long> writes_{0};
    std::thread thread_;
};

void run(benchmark::State& state, bool contended, bool targets) {
    CapturingConsole console;
    TargetManager manager(console);
    manager.updateConfigs(makeRegistry(0));
    manager.setActiveApp("Slack", 1);
    std::optional<BackgroundWriter> writer;
    if (contended) writer.emplace(manager);
    for (auto _ : state) {
        if (targets) {
            auto found = manager.getTargets(TargetType::submit);
            benchmark::DoNotOptimize(found);
        } else {
            benchmark::DoNotOptimize(manager.isMonitored("slack"));
            benchmark::DoNotOptimize(manager.isMonitored("not monitored"));
        }
    }
    if (writer) state.counters["registry_writes"] = static_cast<double>(writer->writes());
}

void BM_IsMonitored_TwoLookups(benchmark::State& s) { run(s, false, false); }
void BM_IsMonitored_TwoLookups_WhileReplacing(benchmark::State& s) { run(s, true, false); }
void BM_GetTargets(benchmark::State& s) { run(s, false, true); }
void BM_GetTargets_WhileReplacing(benchmark::State& s) { run(s, true, true); }

// How long one tap-callback read can stall behind a replacement: latency percentiles of single
// isMonitored calls while the writer runs.
void BM_IsMonitored_LatencyWhileReplacing(benchmark::State& state) {
    CapturingConsole console;
    TargetManager manager(console);
    manager.updateConfigs(makeRegistry(0));
    BackgroundWriter writer(manager);
    std::vector<double> samples;
    samples.reserve(1 << 20);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(manager.isMonitored("slack"));
        samples.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(samples.begin(), samples.end());
    auto at = [&](double q) { return samples[static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1))]; };
    state.counters["p50_ns"] = at(0.50);
    state.counters["p99_ns"] = at(0.99);
    state.counters["p99.9_ns"] = at(0.999);
    state.counters["max_ns"] = samples.back();
}

BENCHMARK(BM_IsMonitored_TwoLookups);
BENCHMARK(BM_IsMonitored_TwoLookups_WhileReplacing)->UseRealTime();
BENCHMARK(BM_GetTargets);
BENCHMARK(BM_GetTargets_WhileReplacing)->UseRealTime();
BENCHMARK(BM_IsMonitored_LatencyWhileReplacing)->Iterations(1000000);

}  // namespace
}  // namespace fl

BENCHMARK_MAIN();
