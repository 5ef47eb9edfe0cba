// Added latency of a held-back Return for a clean 1 KB message: from the tap event to the
// re-injected Return reaching the app, on the virtual desktop with the real engine. The fixed
// 100 ms pause before the re-injection is subtracted.

#include "pipeline_world.h"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

using namespace fl;
using namespace fl::pipeline_test;
using namespace std::chrono_literals;

namespace {

class NullConsole : public Console {
public:
    void print(std::string_view) override {}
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
    const std::size_t index = std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())));
    return values[index];
}

}  // namespace

int main(int argc, char** argv) {
    const int iterations = argc > 1 ? std::max(10, std::atoi(argv[1])) : 200;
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
    NullConsole console;
    PipelineWorld world(main, console, engine->port(), engine->token());
    // Wait until the detector answers.
    auto ready = spawn(main, world.scanner.scan("warm up"));
    world.runUntil([&] { return ready.done(); }, 30s);
    for (int i = 0; i < 50; ++i) {
        auto again = spawn(main, world.scanner.scan("warm up " + std::to_string(i)));
        world.runUntil([&] { return again.done(); }, 5s);
    }

    const std::string message = cleanMessage();
    std::vector<double> addedMs;
    for (int i = 0; i < iterations + 10; ++i) {
        world.platform.desktop.clearReceivedEvents(world.chat.pid);
        world.platform.desktop.setValue(world.chat.field, message);
        const TimePoint pressed = main.now();
        if (world.platform.desktop.pressKey(key_code::RETURN)) {
            std::cerr << "the Return was not held back\n";
            return 1;
        }
        const bool arrived = world.runUntil(
            [&] { return !world.platform.desktop.receivedKeyDowns(world.chat.pid).empty(); }, 5s);
        if (!arrived) {
            std::cerr << "no Return arrived\n";
            return 1;
        }
        const double ms = toSeconds(main.now() - pressed) * 1000.0 - 100.0;
        if (i >= 10) addedMs.push_back(ms);  // the first ones warm caches and connections
    }
    std::printf("pipeline clean 1 KB Return, added latency without the 100 ms pause (%d runs)\n", iterations);
    std::printf("  p50 %.3f ms\n  p90 %.3f ms\n  p99 %.3f ms\n  max %.3f ms\n", percentile(addedMs, 0.50),
                percentile(addedMs, 0.90), percentile(addedMs, 0.99), *std::max_element(addedMs.begin(), addedMs.end()));
    const auto slow = std::count_if(addedMs.begin(), addedMs.end(), [](double ms) { return ms > 10.0; });
    std::printf("  runs over 10 ms: %td\n", slow);
    std::printf("  target p99 <= 10 ms: %s\n", percentile(addedMs, 0.99) <= 10.0 ? "met" : "missed");
    return 0;
}
