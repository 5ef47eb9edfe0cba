#include "display_watch.h"

#include <QAbstractEventDispatcher>
#include <QGuiApplication>
#include <QtGui/qguiapplication_platform.h>

#include <glib.h>
#include <xcb/xcb.h>

// Last: Xlib's macros (Status, Bool...) clash with Qt's headers.
#include "linux/x11_connection.h"

namespace fl::shell {

namespace {

// Set from any thread by one of our own X connections as it breaks.
std::atomic<bool> ownConnectionBroke{false};

void onOwnConnectionBroken() {
    ownConnectionBroke.store(true);
    g_main_context_wakeup(nullptr);
}

// Whether the display still takes a new client: a broken connection of ours alone (killed by a
// client of the desktop, say) is the input tap's own business while the display is there.
bool displayAcceptsClients() {
    xcb_connection_t* probe = xcb_connect(nullptr, nullptr);
    const bool ok = xcb_connection_has_error(probe) == 0;
    xcb_disconnect(probe);
    return ok;
}

}  // namespace

struct DisplayWatch::Source {
    GSource base;
    DisplayWatch* watch;
};

DisplayWatch::DisplayWatch(std::function<void(const char*)> onLost) : onLost_(std::move(onLost)) {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    auto* dispatcher = QAbstractEventDispatcher::instance();
    if (!x11 || !x11->connection()) return;
    connection_ = x11->connection();
    if (!dispatcher || !dispatcher->inherits("QEventDispatcherGlib")) return;
    static GSourceFuncs funcs{&DisplayWatch::prepare, &DisplayWatch::check, &DisplayWatch::dispatch, nullptr,
                              nullptr, nullptr};
    source_ = g_source_new(&funcs, sizeof(Source));
    reinterpret_cast<Source*>(source_)->watch = this;
    // Above Qt's own sources (all at the default priority), so this one is looked at first and,
    // while ready, keeps them from running.
    g_source_set_priority(source_, G_PRIORITY_HIGH);
    g_source_attach(source_, nullptr);
    linux_port::XConnection::setOnAnyBroken(&onOwnConnectionBroken);
}

DisplayWatch::~DisplayWatch() {
    if (!source_) return;
    linux_port::XConnection::setOnAnyBroken(nullptr);
    g_source_destroy(source_);
    g_source_unref(source_);
}

bool DisplayWatch::toolkitConnectionBroken() const {
    return connection_ && xcb_connection_has_error(connection_) != 0;
}

bool DisplayWatch::brokenNow() {
    if (lost_) return true;
    if (xcb_connection_has_error(connection_) != 0) return true;
    return ownConnectionBroke.load();
}

int DisplayWatch::prepare(GSource* source, int* timeout) {
    *timeout = -1;
    return reinterpret_cast<Source*>(source)->watch->brokenNow();
}

int DisplayWatch::check(GSource* source) { return reinterpret_cast<Source*>(source)->watch->brokenNow(); }

int DisplayWatch::dispatch(GSource* source, int (*)(void*), void*) {
    DisplayWatch* watch = reinterpret_cast<Source*>(source)->watch;
    if (watch->lost_) return G_SOURCE_CONTINUE;
    const char* which = "toolkit";
    if (xcb_connection_has_error(watch->connection_) == 0) {
        ownConnectionBroke.store(false);
        if (displayAcceptsClients()) return G_SOURCE_CONTINUE;
        which = "agent";
    }
    watch->lost_ = true;
    watch->onLost_(which);
    return G_SOURCE_CONTINUE;
}

}  // namespace fl::shell
