/*
 * Tracks whether an X compositing manager holds the compositing selection for the current screen.
 * The constructor takes a first reading, then polls every three seconds and emits
 * compositingChanged only when the answer flips, so QML rebinds its window styling rarely.
 */
#include "desktop_look.h"

#include <QGuiApplication>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>

#include <cstdlib>
#include <string>

namespace fl::shell {

DesktopLook::DesktopLook(QObject* parent) : QObject(parent), compositing_(compositingManagerRunning()) {
    refresh_.setInterval(3000);
    connect(&refresh_, &QTimer::timeout, this, [this] {
        const bool now = compositingManagerRunning();
        // An unchanged answer emits nothing, so bindings are not re-evaluated every tick.
        if (now == compositing_) return;
        compositing_ = now;
        emit compositingChanged();
    });
    refresh_.start();
}

bool DesktopLook::compositingManagerRunning() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    // With no application object or no X connection yet, the answer is the same as on Wayland.
    if (!x11 || !x11->connection()) return true;
    xcb_connection_t* c = x11->connection();
    // The manager of screen N owns the selection _NET_WM_CM_SN.
    int screen = 0;
    if (const char* display = std::getenv("DISPLAY")) {
        const std::string d = display;
        // The screen is the number after the last dot, taken only when that dot follows the colon:
        // ":0.1" gives 1, ":0" gives 0, and "host.x:0" gives 0 because its dot lies in the host
        // name.
        if (const auto dot = d.rfind('.'); dot != std::string::npos && d.find(':') < dot)
            screen = std::atoi(d.c_str() + dot + 1);
    }
    const std::string name = "_NET_WM_CM_S" + std::to_string(screen);
    xcb_intern_atom_reply_t* atom =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(name.size()), name.c_str()), nullptr);
    // If the atom cannot be interned, compositing is assumed, as off X11.
    if (!atom) return true;
    xcb_get_selection_owner_reply_t* owner =
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom->atom), nullptr);
    const bool running = owner && owner->owner != XCB_NONE;
    // xcb hands back malloc'd replies that the caller frees; freeing a null reply does nothing.
    std::free(owner);
    std::free(atom);
    return running;
}

}  // namespace fl::shell
