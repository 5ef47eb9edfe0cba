// The real program signed in against a local server, protecting the GTK fixture chat in a private
// test desktop. Prints: the delay a clean Return gets in the monitored app (press to the app's
// "activate", p50/p99, and the same beyond the agent's fixed pause before it re-injects), Return
// to the prompt for a secret, and the agent's and engine's resident memory before and after the
// submissions. Usage: desktop_protection_bench [submissions (default 1000)] [prompts (default 20)]

#include "../desktop_session.h"
#include "desktop_world.h"

#include <X11/keysym.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>

using namespace fl::e2e;

namespace {

constexpr double REINJECT_PAUSE_MS = 100.0;

double millis(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(at, v.size() - 1)];
}

void printMemory(DesktopWorld& world, const char* when) {
    const auto engines = world.engines();
    std::printf("%s: agent RSS %.1f MB, engine RSS %.1f MB\n", when, residentKiB(world.agent().pid()) / 1024.0,
                engines.empty() ? 0.0 : residentKiB(engines[0]) / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
    setenv("FL_BIN_DIR", FL_FIXTURE_BIN_DIR, 0);
    if (!fl::bench::insideDesktopSession(FL_DESKTOP_SESSION, argc, argv)) return 1;
    const int submissions = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int prompts = argc > 2 ? std::atoi(argv[2]) : 20;

    // Its folders live in a temporary folder of its own, never in the build tree.
    const char* tmp = std::getenv("TMPDIR");
    std::string folder = std::string(tmp && *tmp ? tmp : "/tmp") + "/fl-desktop-bench-XXXXXX";
    if (!::mkdtemp(folder.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    struct RemoveAtExit {
        std::string path;
        ~RemoveAtExit() {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    } removeAtExit{folder};
    DesktopWorld world("bench", folder);
    if (const std::string why = world.startSignedIn(); !why.empty()) {
        std::fprintf(stderr, "%s\n", why.c_str());
        return 1;
    }
    fl::desktop_test::FixtureApp chat("fl-fixture-chat-gtk");
    if (!chat.started() || !world.bringForward(chat, "ferrowline chat gtk")) {
        std::fprintf(stderr, "the chat app was not protected: %s\n%s\n", chat.startError().c_str(), world.console().c_str());
        return 1;
    }
    printMemory(world, "start");
    fl::desktop_test::User user;

    std::vector<double> delays;
    int lost = 0;
    for (int i = 0; i < submissions; ++i) {
        const std::string text = "status " + std::to_string(i) + " ok";
        const std::size_t from = chat.lineCount();
        typeAsPerson(user, text);
        if (!chat.waitForLine("changed text=\"" + text + "\"", from)) return 1;
        const auto pressed = std::chrono::steady_clock::now();
        user.key(XK_Return);
        const auto sent = chat.waitForLine("activate text=\"" + text + "\"", from, std::chrono::seconds(5));
        if (!sent) {
            // Counted, and the field emptied for the next one.
            ++lost;
            const std::size_t cleared = chat.lineCount();
            user.key(XK_a, {XK_Control_L});
            user.key(XK_BackSpace);
            if (!chat.waitForLine("changed text=\"\"", cleared)) return 1;
            continue;
        }
        delays.push_back(millis(*lineTime(*sent) - pressed));
    }
    std::printf("submissions that never reached the app: %d of %d\n", lost, submissions);
    std::printf("clean Return in a monitored app over %d submissions: p50 %.1f ms, p99 %.1f ms, max %.1f ms"
                " (beyond the %.0f ms re-inject pause: p50 %.1f ms, p99 %.1f ms)\n",
                static_cast<int>(delays.size()), percentile(delays, 0.5), percentile(delays, 0.99), percentile(delays, 1.0),
                REINJECT_PAUSE_MS, percentile(delays, 0.5) - REINJECT_PAUSE_MS,
                percentile(delays, 0.99) - REINJECT_PAUSE_MS);
    printMemory(world, ("after " + std::to_string(submissions) + " submissions").c_str());

    std::vector<double> toPrompt;
    for (int i = 0; i < prompts; ++i) {
        const std::string text = "key " + std::string(RULE_SECRET);
        const std::size_t from = chat.lineCount();
        typeAsPerson(user, text);
        if (!chat.waitForLine("changed text=\"" + text + "\"", from)) return 1;
        const auto pressed = std::chrono::steady_clock::now();
        user.key(XK_Return);
        if (!waitFor([] { return promptWindow().has_value(); })) {
            std::fprintf(stderr, "no prompt\n%s\n", world.console().c_str());
            return 1;
        }
        toPrompt.push_back(millis(std::chrono::steady_clock::now() - pressed));
        if (!closePrompt(user)) return 1;
        const std::size_t cleared = chat.lineCount();
        user.key(XK_a, {XK_Control_L});
        user.key(XK_BackSpace);
        if (!chat.waitForLine("changed text=\"\"", cleared)) return 1;
    }
    std::printf("Return to prompt over %d secrets: p50 %.1f ms, p99 %.1f ms\n", prompts, percentile(toPrompt, 0.5),
                percentile(toPrompt, 0.99));
    printMemory(world, "end");
    return 0;
}
