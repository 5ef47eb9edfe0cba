/*
 * Wraps one Xlib display with EWMH and ICCCM reads: the active window and client lists on the
 * root, each window's pid, class, title, frame and WM_STATE, plus activation requests and focus
 * checks. Process-wide handlers, installed once on the first open, record X errors in a
 * thread-local code instead of exiting. trapErrors syncs before and after a call, so the code read
 * afterwards belongs to that call. Each connection registers an I/O exit handler that sets its own
 * shared broken flag and calls an optional process-wide hook. Lookups such as windowOfPid and
 * clientWindowAt are built from the list and property reads.
 */
#include "x11_connection.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>

#include <mutex>

namespace fl::linux_port {

namespace {

// The last X error seen by the thread that caused it (Xlib calls the handler on that thread).
thread_local int lastError = 0;

// Returning lets Xlib carry on; the code is only read, and then cleared, by endTrap.
int softErrorHandler(Display*, XErrorEvent* e) {
    lastError = e->error_code;
    return 0;
}

int quietIoErrorHandler(Display*) { return 0; }

// Atomic because any thread may set it and whichever thread sees a broken connection reads it.
std::atomic<void (*)()> onAnyBroken{nullptr};

// `data` is the broken flag that the constructor registered for this display.
void ioExitHandler(Display*, void* data) {
    // Keeps the process alive; the owner sees the flag and stops using the connection.
    static_cast<std::atomic<bool>*>(data)->store(true);
    if (auto hook = onAnyBroken.load()) hook();
}

// Xlib handlers are process globals shared by every connection; call_once keeps concurrent first
// opens from installing them twice.
void installHandlersOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        XSetErrorHandler(softErrorHandler);
        XSetIOErrorHandler(quietIoErrorHandler);
    });
}

}  // namespace

std::unique_ptr<XConnection> XConnection::open(const char* displayName) {
    installHandlersOnce();
    Display* dpy = XOpenDisplay(displayName);
    if (!dpy) return nullptr;
    return std::unique_ptr<XConnection>(new XConnection(dpy));
}

// The flag lives on the heap and only its raw pointer goes to Xlib, so the exit handler has a
// fixed address to write to.
XConnection::XConnection(Display* dpy) : dpy_(dpy), broken_(std::make_shared<std::atomic<bool>>(false)) {
    XSetIOErrorExitHandler(dpy_, ioExitHandler, broken_.get());
}

XConnection::~XConnection() {
    // Closing a broken connection would run into the I/O error path again: leave it.
    if (!isBroken()) XCloseDisplay(dpy_);
}

void XConnection::setOnAnyBroken(void (*hook)()) { onAnyBroken.store(hook); }

Window XConnection::root() const { return DefaultRootWindow(dpy_); }

Atom XConnection::atom(const char* name) { return XInternAtom(dpy_, name, False); }

void XConnection::beginTrap() {
    // Syncing first makes errors from earlier requests arrive before the code is cleared, instead
    // of being blamed on the trapped call.
    XSync(dpy_, False);
    lastError = 0;
}

int XConnection::endTrap() {
    // The second sync waits until the server has answered everything `fn` sent. The code is
    // thread-local, so only this thread's errors are counted.
    XSync(dpy_, False);
    int e = lastError;
    lastError = 0;
    return e;
}

std::optional<std::vector<unsigned long>> XConnection::cardinals(Window w, Atom property, Atom type) {
    Atom actualType = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // Asks for at most 4096 32-bit items. A missing property, another type or a format other than
    // 32 gives nothing.
    int status = XGetWindowProperty(dpy_, w, property, 0, 4096, False, type, &actualType, &format, &count, &after, &data);
    if (status != Success || actualType != type || format != 32 || !data) {
        if (data) XFree(data);
        return std::nullopt;
    }
    // Format 32 properties come back as longs.
    auto* values = reinterpret_cast<unsigned long*>(data);
    std::vector<unsigned long> out(values, values + count);
    XFree(data);
    return out;
}

Window XConnection::activeWindow() {
    // None when the property is missing or empty.
    auto v = cardinals(root(), atom("_NET_ACTIVE_WINDOW"), XA_WINDOW);
    if (!v || v->empty()) return None;
    return static_cast<Window>((*v)[0]);
}

std::vector<Window> XConnection::clientList() {
    auto v = cardinals(root(), atom("_NET_CLIENT_LIST"), XA_WINDOW);
    if (!v) return {};
    return std::vector<Window>(v->begin(), v->end());
}

std::vector<Window> XConnection::clientListStacking() {
    auto v = cardinals(root(), atom("_NET_CLIENT_LIST_STACKING"), XA_WINDOW);
    // Without a stacking list, the unordered client list is returned. The stacking list is
    // reversed so the topmost window comes first.
    if (!v) return clientList();
    return std::vector<Window>(v->rbegin(), v->rend());
}

std::optional<Pid> XConnection::pidOfWindow(Window w) {
    if (w == None) return std::nullopt;
    // _NET_WM_PID wins; otherwise XRes asks the server for the pid of the client that owns the
    // window.
    if (auto v = cardinals(w, atom("_NET_WM_PID"), XA_CARDINAL); v && !v->empty()) return static_cast<Pid>((*v)[0]);
    XResClientIdSpec spec{w, XRES_CLIENT_ID_PID_MASK};
    long count = 0;
    XResClientIdValue* values = nullptr;
    std::optional<Pid> pid;
    // Trapped because the query can fail, for example on a destroyed window; the values are then
    // ignored. Of several positive pids, the last one is kept.
    int err = trapErrors([&] {
        if (XResQueryClientIds(dpy_, 1, &spec, &count, &values) != Success) count = 0;
    });
    if (err == 0) {
        for (long i = 0; i < count; ++i) {
            pid_t p = XResGetClientPid(&values[i]);
            if (p > 0) pid = static_cast<Pid>(p);
        }
    }
    if (values) XResClientIdsDestroy(count, values);
    return pid;
}

std::optional<std::string> XConnection::windowClass(Window w) {
    XClassHint hint{};
    // Only the class part is returned, but both strings Xlib allocated are freed.
    if (!XGetClassHint(dpy_, w, &hint)) return std::nullopt;
    std::optional<std::string> out;
    if (hint.res_class) out = hint.res_class;
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    return out;
}

std::optional<std::string> XConnection::windowTitle(Window w) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // Reads _NET_WM_NAME as UTF-8 text in 8-bit format; failing that, falls back to WM_NAME
    // through XFetchName.
    if (XGetWindowProperty(dpy_, w, atom("_NET_WM_NAME"), 0, 1024, False, atom("UTF8_STRING"), &type, &format, &count,
                           &after, &data) == Success &&
        data && format == 8) {
        std::string s(reinterpret_cast<char*>(data), count);
        XFree(data);
        return s;
    }
    if (data) XFree(data);
    char* name = nullptr;
    if (XFetchName(dpy_, w, &name) && name) {
        std::string s(name);
        XFree(name);
        return s;
    }
    return std::nullopt;
}

std::optional<Rect> XConnection::windowFrame(Window w) {
    XWindowAttributes attrs{};
    bool ok = false;
    int x = 0, y = 0;
    // The frame is the window's origin (0,0) translated to the root, with the window's own width
    // and height. Any X error or failed translation gives nothing.
    int err = trapErrors([&] {
        if (!XGetWindowAttributes(dpy_, w, &attrs)) return;
        Window child = None;
        ok = XTranslateCoordinates(dpy_, w, root(), 0, 0, &x, &y, &child);
    });
    if (err || !ok) return std::nullopt;
    return makeRect(x, y, attrs.width, attrs.height);
}

bool XConnection::isManaged(Window w) {
    // WM_STATE is the window manager's own mark: NormalState (1) or IconicState (3) while it
    // manages the window, gone or WithdrawnState (0) once the client let go of it.
    Atom wmState = atom("WM_STATE");
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    long state = 0;
    // Trapped because the window may already be gone. On any failure, state stays 0
    // (WithdrawnState), so the window counts as unmanaged.
    int err = trapErrors([&] {
        if (XGetWindowProperty(dpy_, w, wmState, 0, 2, False, wmState, &type, &format, &count, &after, &data) ==
                Success &&
            data && format == 32 && count >= 1)
            state = reinterpret_cast<long*>(data)[0];
    });
    if (data) XFree(data);
    return err == 0 && (state == NormalState || state == IconicState);
}

std::optional<Window> XConnection::windowOfPid(Pid pid) {
    // The active window is tried first, so a pid with several windows yields the focused one. A
    // window without a pid never compares equal.
    Window active = activeWindow();
    if (active != None && pidOfWindow(active) == pid && isManaged(active)) return active;
    for (Window w : clientList())
        if (pidOfWindow(w) == pid && isManaged(w)) return w;
    return std::nullopt;
}

std::optional<Window> XConnection::clientWindowAt(Point p) {
    // The list runs top first, so the first hit is the topmost window. Unviewable windows, and
    // ones whose attributes fail to load, are skipped.
    for (Window w : clientListStacking()) {
        XWindowAttributes attrs{};
        bool viewable = false;
        trapErrors([&] { viewable = XGetWindowAttributes(dpy_, w, &attrs) && attrs.map_state == IsViewable; });
        if (!viewable) continue;
        auto frame = windowFrame(w);
        if (frame && frame->contains(p)) return w;
    }
    return std::nullopt;
}

bool XConnection::focusWithin(Window w) {
    Window focus = None;
    int revert = 0;
    XGetInputFocus(dpy_, &focus, &revert);
    // PointerRoot means focus follows the pointer, so there is no fixed window to check.
    if (focus == None || focus == PointerRoot) return false;
    // The focus may sit on the window itself or on a window inside it (a toolkit's focus proxy).
    for (int depth = 0; depth < 32 && focus != None; ++depth) {
        if (focus == w) return true;
        if (focus == root()) return false;
        Window rootReturn = None, parent = None;
        Window* children = nullptr;
        unsigned int count = 0;
        bool ok = false;
        trapErrors([&] { ok = XQueryTree(dpy_, focus, &rootReturn, &parent, &children, &count) != 0; });
        if (children) XFree(children);
        if (!ok) return false;
        focus = parent;
    }
    return false;
}

void XConnection::requestActivation(Window w) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = atom("_NET_ACTIVE_WINDOW");
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = 2;  // source: a pager, which window managers obey without focus-stealing checks
    ev.xclient.data.l[1] = CurrentTime;
    // EWMH requests go to the root with substructure masks so the window manager receives them.
    // XFlush sends the request without waiting for any reply.
    XSendEvent(dpy_, root(), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
    XFlush(dpy_);
}

}  // namespace fl::linux_port
