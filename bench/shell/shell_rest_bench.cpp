// Starts the real program in a private test desktop and prints: time from start to its tray icon
// (the StatusNotifierItem registering with a watcher), then its resident memory and CPU share
// while it rests (signed out, nothing to watch). Goals: RSS under 80 MB, CPU under 1 %.

#include "../desktop_session.h"
#include "shell_harness.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#include <signal.h>
#include <unistd.h>

using namespace fl::shell_test;
namespace fs = std::filesystem;

namespace {

long long cpuTicks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::stringstream fields(text.substr(text.rfind(')') + 2));
    std::string f;
    long long utime = 0, stime = 0;
    for (int i = 3; fields >> f; ++i) {
        if (i == 14) utime = std::stoll(f);
        if (i == 15) {
            stime = std::stoll(f);
            break;
        }
    }
    return utime + stime;
}

double residentMB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (!fl::bench::insideDesktopSession(FL_DESKTOP_SESSION, argc, argv)) return 1;
    const int restSeconds = argc > 1 ? std::atoi(argv[1]) : 20;
    const fs::path root = fs::path(std::getenv("FL_DESKTOP_ROOT")) / "bench";
    fs::create_directories(root);
    TrayWatcher watcher;
    const auto started = std::chrono::steady_clock::now();
    Child agent({FL_AGENT, "--server", "http://127.0.0.1:9"}, {{"FERROWLINE_SYSTEM_CONFIG", (root / "none.json").string()}},
                root / "agent.log");
    if (!waitFor([&] { return !watcher.items().empty(); }, std::chrono::seconds(30))) {
        std::fprintf(stderr, "the tray icon never registered\n%s", agent.output().c_str());
        return 1;
    }
    const double toTray = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    std::printf("start to tray icon:      %.0f ms\n", toTray);

    // Let start-up work (QML, fonts, first paints) finish before measuring rest.
    waitFor([] { return false; }, std::chrono::seconds(3));
    const long hz = sysconf(_SC_CLK_TCK);
    const long long before = cpuTicks(agent.pid());
    const auto from = std::chrono::steady_clock::now();
    waitFor([] { return false; }, std::chrono::seconds(restSeconds));
    const long long after = cpuTicks(agent.pid());
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
    std::printf("resident memory at rest: %.1f MB (goal < 80 MB)\n", residentMB(agent.pid()));
    std::printf("CPU at rest:             %.2f %% of one core over %.0f s (goal < 1 %%)\n",
                100.0 * static_cast<double>(after - before) / static_cast<double>(hz) / wall, wall);
    agent.signal(SIGTERM);
    return agent.wait(std::chrono::seconds(10)).value_or(1) == 0 ? 0 : 1;
}
