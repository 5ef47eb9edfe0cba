/*
 * Checks coverageOf and coverageLine. coverageOf judges whether keys typed into a running app can
 * be held, and how, from its window system, toolkit, version and whether the compositor can replay
 * keys. coverageLine formats that verdict as one report line. Only the start of each explanation
 * is compared, so longer wording may follow.
 */
#include "linux/wayland_coverage.h"

#include <gtest/gtest.h>

namespace fl::linux_port {
namespace {

TEST(Coverage, HowEachKindOfAppIsProtectedOrWhyNot) {
    struct Case {
        WindowSystem system;
        std::string toolkit;
        std::string version;
        bool canReplay;
        bool isProtected;
        std::string how;  // the start of it
    };
    const std::string noForwarding = "native Wayland app without key forwarding";
    // On Wayland with replay, gtk, GAIL and Qt 5 or 6 get the accessibility hold. GTK 4, Chromium,
    // Gecko, an empty toolkit and a versionless gtk do not, some with an X11 launch hint. An
    // unknown window system is unprotected.
    const Case cases[] = {
        {WindowSystem::x11, "gtk", "3.24.38", true, true, "X11 key hold"},
        // XWayland apps need no virtual keyboard: XTest types into them.
        {WindowSystem::x11, "Chromium", "156", false, true, "X11 key hold"},
        {WindowSystem::wayland, "gtk", "3.24.38", true, true, "accessibility key hold"},
        {WindowSystem::wayland, "GAIL", "3.24", true, true, "accessibility key hold"},
        {WindowSystem::wayland, "Qt", "6.4.2", true, true, "accessibility key hold"},
        {WindowSystem::wayland, "Qt", "5.15.8", true, true, "accessibility key hold"},
        // A held Return with no way to give it back would be lost: not held at all.
        {WindowSystem::wayland, "Qt", "6.4.2", false, false, "native Wayland app, but the compositor offers no"},
        {WindowSystem::wayland, "GTK", "4.8.3", true, false, noForwarding + ": start it with `GDK_BACKEND=x11`"},
        {WindowSystem::wayland, "Chromium", "140.0", true, false, noForwarding + ": start it with `--ozone-platform=x11`"},
        {WindowSystem::wayland, "Gecko", "115", true, false, noForwarding},
        {WindowSystem::wayland, "", "", true, false, noForwarding},
        {WindowSystem::wayland, "gtk", "", true, false, noForwarding},
        {WindowSystem::unknown, "gtk", "3.24", true, false, "no window seen yet"},
    };
    for (const auto& c : cases) {
        // The pid and name are fixed; only the window system, toolkit, version and replay flag
        // vary per case.
        RunningAppFacts app{42, "App", c.system, c.toolkit, c.version};
        const Coverage got = coverageOf(app, c.canReplay);
        SCOPED_TRACE(std::string(windowSystemName(c.system)) + " " + c.toolkit + " " + c.version);
        EXPECT_EQ(got.isProtected, c.isProtected);
        // compare(0, n, how) returns 0 only when got.how begins with the expected text.
        EXPECT_EQ(got.how.compare(0, c.how.size(), c.how), 0) << got.how;
    }
}

TEST(Coverage, LinesSayWhetherMonitoredAndProtected) {
    const RunningAppFacts app{7, "gtk4-demo", WindowSystem::wayland, "GTK", "4.8.3"};
    const Coverage coverage = coverageOf(app, true);
    // An unmonitored app is reported as not monitored whatever its coverage. A monitored one shows
    // the verdict and the reason, and an empty name prints as (unnamed).
    EXPECT_EQ(coverageLine(app, false, coverage), "  gtk4-demo (pid 7, wayland): not monitored");
    EXPECT_EQ(coverageLine(app, true, coverage),
              "  gtk4-demo (pid 7, wayland): NOT protected: native Wayland app without key forwarding: start it with "
              "`GDK_BACKEND=x11`");
    const RunningAppFacts qt{8, "", WindowSystem::wayland, "Qt", "6.4.2"};
    EXPECT_EQ(coverageLine(qt, true, coverageOf(qt, true)), "  (unnamed) (pid 8, wayland): protected by accessibility key hold");
}

}  // namespace
}  // namespace fl::linux_port
