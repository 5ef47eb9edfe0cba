#pragma once

#include "ports/process_id.h"
#include "runtime/clock.h"
#include "wayland_session.h"

#include <string>
#include <vector>

typedef struct _GDBusConnection GDBusConnection;

namespace fl::linux_port {

// What the port knows of one running application with a user interface.
struct RunningAppFacts {
    Pid pid = 0;
    std::string name;            // as it names itself on the accessibility bus
    WindowSystem system = WindowSystem::unknown;
    std::string toolkit;         // "gtk", "Qt", "Chromium", "Gecko"...
    std::string toolkitVersion;  // "3.24.38"
};

// Whether the port can hold an application's Return, how, or why not.
struct Coverage {
    bool isProtected = false;
    std::string how;  // "X11 key hold", "accessibility key hold", or the reason it is not protected
};

// `canReplay`: a virtual keyboard is there to give a held key back.
Coverage coverageOf(const RunningAppFacts& app, bool canReplay);

// One line of the coverage list for the log.
std::string coverageLine(const RunningAppFacts& app, bool monitored, const Coverage& coverage);

// The applications on the accessibility bus (at most `maxApps`), each with its pid, name, toolkit
// and window system; every call waits at most `timeout`.
std::vector<RunningAppFacts> readRunningApplications(GDBusConnection* bus, WindowSystemProbe& probe, Duration timeout,
                                                     std::size_t maxApps = 64);

}  // namespace fl::linux_port
