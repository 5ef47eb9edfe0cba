#pragma once

#include "ports/geometry.h"
#include "ports/process_id.h"

#include <X11/Xlib.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace fl::linux_port {

// One Xlib connection with the EWMH reads the ports share. Not thread-safe: each owner keeps
// its own connection and serialises its use. X errors never end the process (a soft handler
// records them), and a broken connection marks itself broken instead of exiting.
class XConnection {
public:
    // Nothing when no display can be opened.
    static std::unique_ptr<XConnection> open(const char* displayName = nullptr);
    ~XConnection();
    XConnection(const XConnection&) = delete;
    XConnection& operator=(const XConnection&) = delete;

    Display* display() const { return dpy_; }
    Window root() const;
    bool isBroken() const { return broken_->load(); }
    // Called (on the thread that saw it) whenever one of these connections breaks; one hook for
    // the process, none by default. It must only note the fact and return.
    static void setOnAnyBroken(void (*hook)());
    Atom atom(const char* name);

    // Runs `fn` and reports the X error code it caused (0 for none); syncs with the server.
    template <typename Fn>
    int trapErrors(Fn&& fn) {
        beginTrap();
        fn();
        return endTrap();
    }

    Window activeWindow();
    std::vector<Window> clientList();
    // Top to bottom.
    std::vector<Window> clientListStacking();
    // _NET_WM_PID, else the owning client's pid through XRes.
    std::optional<Pid> pidOfWindow(Window w);
    // The class part of WM_CLASS ("Ferrowline Chat GTK").
    std::optional<std::string> windowClass(Window w);
    std::optional<std::string> windowTitle(Window w);
    // The window's frame in root coordinates.
    std::optional<Rect> windowFrame(Window w);
    // True while the window manager manages `w` as a shown or minimised window (its WM_STATE):
    // false for a window not taken in yet, withdrawn or destroyed.
    bool isManaged(Window w);
    // The first managed client window of `pid` (the active one when it belongs to pid).
    std::optional<Window> windowOfPid(Pid pid);
    // The topmost client window containing the point.
    std::optional<Window> clientWindowAt(Point p);
    // Asks the window manager to activate `w` (EWMH client message).
    void requestActivation(Window w);
    // Whether the keyboard focus is on `w` or a window inside it.
    bool focusWithin(Window w);

private:
    explicit XConnection(Display* dpy);
    std::optional<std::vector<unsigned long>> cardinals(Window w, Atom property, Atom type);
    void beginTrap();
    int endTrap();

    Display* dpy_;
    std::shared_ptr<std::atomic<bool>> broken_;
};

}  // namespace fl::linux_port
