#pragma once

#include <atomic>
#include <functional>

typedef struct _GSource GSource;
typedef struct xcb_connection_t xcb_connection_t;

namespace fl::shell {

// Sees the display connection go before Qt does. Qt's xcb plugin ends the process (exit(1)) the
// next time its event dispatcher looks at a broken connection, which would leave the agent's
// stop to chance. A GLib source of a higher priority than all of Qt's is checked first on every
// turn of the main loop: once the toolkit's connection is broken (or one of our own X
// connections broke and the display no longer accepts a new one), it calls `onLost` once, and
// from then on stays ready, so that GLib never again runs Qt's lower-priority sources. `onLost`
// must therefore finish the program without returning to the event loop (see
// QtExecutor::runWithoutEventLoop). Needs Qt on xcb with its GLib event dispatcher (the default);
// otherwise it does nothing and `isActive` is false.
class DisplayWatch {
public:
    explicit DisplayWatch(std::function<void(const char* which)> onLost);
    ~DisplayWatch();
    DisplayWatch(const DisplayWatch&) = delete;
    DisplayWatch& operator=(const DisplayWatch&) = delete;

    bool isActive() const { return source_ != nullptr; }
    // Whether the toolkit's own display connection is broken (false when it is not on xcb).
    bool toolkitConnectionBroken() const;

private:
    struct Source;
    static int prepare(GSource* source, int* timeout);
    static int check(GSource* source);
    static int dispatch(GSource* source, int (*)(void*), void*);
    bool brokenNow();

    std::function<void(const char*)> onLost_;
    xcb_connection_t* connection_ = nullptr;
    GSource* source_ = nullptr;
    bool lost_ = false;
};

}  // namespace fl::shell
