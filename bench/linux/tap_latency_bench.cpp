// Added latency of the input tap per event: the time from a key press entering the X server to
// the fixture window seeing it, without a tap, with the tap running but the window unmonitored,
// and with the window monitored (grabbed, decided, replayed). Runs itself inside a private test
// desktop. Prints figures; asserts nothing.
#include "../desktop_session.h"
#include "desktop_fixture.h"
#include "linux/linux_input_tap.h"
#include "linux/x11_connection.h"

#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <unistd.h>

using namespace fl;
using namespace fl::desktop_test;
using namespace fl::linux_port;

namespace {

constexpr int SAMPLES = 150;

long long nowMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(MonoClock::now().time_since_epoch()).count();
}

// Presses Return SAMPLES times and returns the delivery delays in microseconds.
std::vector<double> measure(FixtureApp& app, XConnection& x, int samples = SAMPLES) {
    std::vector<double> out;
    Display* d = x.display();
    ::KeyCode k = XKeysymToKeycode(d, XK_Return);
    for (int i = 0; i < samples; ++i) {
        const auto from = app.lineCount();
        const long long sent = nowMicros();
        XTestFakeKeyEvent(d, k, True, CurrentTime);
        XTestFakeKeyEvent(d, k, False, CurrentTime);
        XFlush(d);
        auto line = app.waitForLine("keydown keysym=Return", from, std::chrono::seconds(5));
        if (!line) break;
        out.push_back(static_cast<double>(std::atoll(line->c_str()) - sent));
        app.waitForLine("keyup keysym=Return", from, std::chrono::seconds(5));
    }
    return out;
}

void report(const char* label, std::vector<double> v, double baseline) {
    if (v.empty()) {
        std::printf("%-34s no samples\n", label);
        return;
    }
    std::sort(v.begin(), v.end());
    double median = v[v.size() / 2];
    double p95 = v[std::min(v.size() - 1, v.size() * 95 / 100)];
    std::printf("%-34s n=%3zu  median %7.1f us  p95 %7.1f us  added (median) %+7.1f us\n", label, v.size(), median, p95,
                baseline < 0 ? 0.0 : median - baseline);
}

double median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct RunningTap {
    RunningTap(Pid pid, bool monitored) : ledger(std::make_shared<InjectionLedger>()), tap(ledger) {
        auto id = tap.createTap(eventMaskBit(InputEventType::keyDown) | eventMaskBit(InputEventType::leftMouseDown),
                                [](const InputEvent&) { return TapVerdict::pass; });
        tapId = *id;
        thread = std::thread([this] {
            tap.attachToCurrentThread(tapId, [](TapLoopActivity) {});
            tap.setTapEnabled(tapId, true);
            tap.runCurrentThreadLoop(tapId);
        });
        tap.setInterestFilter(tapId, [pid, monitored](Pid p) { return monitored && p == pid; });
        tap.waitUntilListening(tapId, std::chrono::seconds(10));
    }
    ~RunningTap() {
        tap.detachFromLoop(tapId);
        thread.join();
        tap.releaseTap(tapId);
    }
    std::shared_ptr<InjectionLedger> ledger;
    LinuxInputTap tap;
    TapId tapId = 0;
    std::thread thread;
};

}  // namespace

int main(int argc, char** argv) {
    if (!fl::bench::insideDesktopSession(FL_DESKTOP_SESSION, argc, argv)) return 1;
    if (!std::getenv("FL_BIN_DIR")) setenv("FL_BIN_DIR", FL_FIXTURE_BIN_DIR, 1);

    FixtureApp app("fl-fixture-chat-gtk");
    User user;
    if (!app.started() || !user.activate(app.window())) {
        std::fprintf(stderr, "fixture did not start\n");
        return 1;
    }
    auto x = XConnection::open();
    std::printf("Return press -> fixture key event, %d presses each (X server, fixture and log pipe included)\n",
                SAMPLES);
    measure(app, *x, 30);  // warm-up: first deliveries pay for caches and fonts
    auto none = measure(app, *x);
    const double base = median(none);
    report("no tap", none, -1);
    {
        RunningTap tap(app.pid(), false);
        report("tap running, window unmonitored", measure(app, *x), base);
    }
    {
        RunningTap tap(app.pid(), true);
        if (!tap.tap.waitUntilGrabbed(tap.tapId, app.window(), std::chrono::seconds(10))) {
            std::fprintf(stderr, "grab not armed\n");
            return 1;
        }
        report("tap running, window monitored", measure(app, *x), base);
    }
    return 0;
}
