#pragma once

#include "ports/process_id.h"

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace fl::linux_port {

class XConnection;

// What kind of graphical session the agent runs in.
enum class SessionType { x11, wayland, unknown };

// The session type from the environment a desktop session exports: XDG_SESSION_TYPE first
// (set by every display manager), then WAYLAND_DISPLAY / DISPLAY for sessions started by hand.
SessionType sessionTypeFrom(const std::function<std::optional<std::string>(const char*)>& getenv);
SessionType currentSessionType();
const char* sessionTypeName(SessionType type);

// How an application's windows reach the screen.
enum class WindowSystem {
    x11,      // an X11 client: on an X11 session, or through XWayland
    wayland,  // a native Wayland client: out of reach of X11 grabs and XTest
    unknown,  // no window yet on either side that we could see
};
const char* windowSystemName(WindowSystem system);

// Tells, per process, whether its windows are X11 or native Wayland. On an X11 session every
// application is an X11 client. On a Wayland session the X server is XWayland: a process with
// an X11 client connection is an X11 app, one without is native Wayland once it shows on the
// accessibility bus or otherwise proves it has a window (`hasWindow`).
class WindowSystemProbe {
public:
    explicit WindowSystemProbe(SessionType session, const char* displayName = nullptr);
    ~WindowSystemProbe();
    WindowSystemProbe(const WindowSystemProbe&) = delete;
    WindowSystemProbe& operator=(const WindowSystemProbe&) = delete;

    SessionType session() const { return session_; }
    // `hasWindow`: the caller knows the process has a window of some kind (for instance an
    // application on the accessibility bus with a frame); without it a process with no X11
    // client stays unknown.
    WindowSystem windowSystemOf(Pid pid, bool hasWindow = true);
    // The processes with an X11 client connection right now (XRes); empty without a display.
    std::set<Pid> x11ClientPids();

private:
    SessionType session_;
    std::unique_ptr<XConnection> x_;
};

}  // namespace fl::linux_port
