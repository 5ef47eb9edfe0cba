// Clean submissions through the real program, alternating between the GTK and the Qt fixture
// chats in a private test desktop, typed and sent as a person does (Return held for a moment, as
// fingers do). Prints how many Returns the agent let through but the app never received, and the
// time from Return to the app's "activate" for the first Return after each app switch and for the
// others (p50/p99), plus how often the agent had to wait for the focused field.
// Usage: submission_delivery_bench [submissions (default 10000)] [per switch (default 10)]

#include "../desktop_session.h"
#include "desktop_world.h"

#include <X11/keysym.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>

using namespace fl::e2e;

namespace {

double millis(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(at, v.size() - 1)];
}

void printLatencies(const char* what, const std::vector<double>& v) {
    std::printf("%s over %zu submissions: p50 %.1f ms, p99 %.1f ms, max %.1f ms\n", what, v.size(), percentile(v, 0.5),
                percentile(v, 0.99), percentile(v, 1.0));
}

}  // namespace

int main(int argc, char** argv) {
    setenv("FL_BIN_DIR", FL_FIXTURE_BIN_DIR, 0);
    if (!fl::bench::insideDesktopSession(FL_DESKTOP_SESSION, argc, argv)) return 1;
    const int submissions = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int perSwitch = std::max(1, argc > 2 ? std::atoi(argv[2]) : 10);

    DesktopWorld world("delivery-bench");
    if (const std::string why = world.startSignedIn(); !why.empty()) {
        std::fprintf(stderr, "%s\n", why.c_str());
        return 1;
    }
    struct App {
        std::unique_ptr<fl::desktop_test::FixtureApp> fixture;
        const char* agentName;
    };
    std::vector<App> apps;
    apps.push_back({std::make_unique<fl::desktop_test::FixtureApp>("fl-fixture-chat-gtk"), "ferrowline chat gtk"});
    apps.push_back({std::make_unique<fl::desktop_test::FixtureApp>("fl-fixture-chat-qt"), "ferrowline chat qt"});
    for (auto& app : apps) {
        if (!app.fixture->started() || !world.bringForward(*app.fixture, app.agentName)) {
            std::fprintf(stderr, "%s was not protected: %s\n%s\n", app.agentName, app.fixture->startError().c_str(),
                         world.console().c_str());
            return 1;
        }
    }
    fl::desktop_test::User user;
    std::mt19937 random(34);
    std::uniform_int_distribution<int> holdMs(40, 140);

    const ConsoleMark start = world.mark();
    std::vector<double> firstAfterSwitch;
    std::vector<double> others;
    int lost = 0;
    std::size_t current = apps.size() - 1;
    for (int i = 0; i < submissions; ++i) {
        const bool switching = i % perSwitch == 0;
        if (switching) {
            current = (current + 1) % apps.size();
            if (!user.activate(apps[current].fixture->window())) {
                std::fprintf(stderr, "could not switch to %s\n", apps[current].agentName);
                return 1;
            }
        }
        auto& chat = *apps[current].fixture;
        const std::string text = "status " + std::to_string(i) + " ok";
        const std::size_t from = chat.lineCount();
        typeAsPerson(user, text);
        if (!chat.waitForLine("changed text=\"" + text + "\"", from)) {
            std::fprintf(stderr, "the field never held %s\n", text.c_str());
            return 1;
        }
        const ConsoleMark consoleAt = world.mark();
        const auto pressed = std::chrono::steady_clock::now();
        user.press(XK_Return);
        std::this_thread::sleep_for(std::chrono::milliseconds(holdMs(random)));
        user.release(XK_Return);
        const auto sent = chat.waitForLine("activate text=\"" + text + "\"", from, std::chrono::seconds(5));
        if (!sent) {
            ++lost;
            std::fprintf(stderr, "lost: submission %d in %s\n", i, apps[current].agentName);
            // What the agent said about it, for the reason, with the end of what it said before (its
            // standard output reaches the pipe in blocks: lines may come late).
            const std::string console = world.console();
            const std::size_t at = std::min(console.size(), consoleAt.offset);
            const std::size_t before = at - std::min<std::size_t>(at, 1500);
            std::fprintf(stderr, "%s\n--- press ---\n%s\n", console.substr(before, at - before).c_str(),
                         console.substr(at).c_str());
            const auto lines = chat.lines();
            for (std::size_t l = from; l < lines.size(); ++l) std::fprintf(stderr, "  app: %s\n", lines[l].c_str());
            const std::size_t cleared = chat.lineCount();
            user.key(XK_a, {XK_Control_L});
            user.key(XK_BackSpace);
            if (!chat.waitForLine("changed text=\"\"", cleared)) return 1;
            continue;
        }
        (switching ? firstAfterSwitch : others).push_back(millis(*lineTime(*sent) - pressed));
        if ((i + 1) % 1000 == 0) std::fprintf(stderr, "%d submissions, %d lost\n", i + 1, lost);
    }
    std::printf("Returns let through that never reached the app: %d of %d\n", lost, submissions);
    printLatencies("first Return after an app switch, press to delivery", firstAfterSwitch);
    printLatencies("other Returns, press to delivery", others);
    std::printf("focus lookups that needed a retry: %zu; engine or rule scans that timed out: %zu\n",
                world.consoleCount("Focus recovered on retry #", start),
                world.consoleCount("Processing Timed Out", start));
    return 0;
}
