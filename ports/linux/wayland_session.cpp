#include "wayland_session.h"

#include "x11_connection.h"

#include <X11/extensions/XRes.h>

#include <cstdlib>

namespace fl::linux_port {

SessionType sessionTypeFrom(const std::function<std::optional<std::string>(const char*)>& getenv) {
    if (auto t = getenv("XDG_SESSION_TYPE")) {
        if (*t == "wayland") return SessionType::wayland;
        if (*t == "x11") return SessionType::x11;
    }
    // A compositor started by hand (or a display manager that sets no type): its socket name.
    if (auto w = getenv("WAYLAND_DISPLAY"); w && !w->empty()) return SessionType::wayland;
    if (auto d = getenv("DISPLAY"); d && !d->empty()) return SessionType::x11;
    return SessionType::unknown;
}

SessionType currentSessionType() {
    return sessionTypeFrom([](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        if (!v) return std::nullopt;
        return std::string(v);
    });
}

const char* sessionTypeName(SessionType type) {
    switch (type) {
        case SessionType::x11: return "x11";
        case SessionType::wayland: return "wayland";
        case SessionType::unknown: break;
    }
    return "unknown";
}

const char* windowSystemName(WindowSystem system) {
    switch (system) {
        case WindowSystem::x11: return "x11";
        case WindowSystem::wayland: return "wayland";
        case WindowSystem::unknown: break;
    }
    return "unknown";
}

WindowSystemProbe::WindowSystemProbe(SessionType session, const char* displayName)
    : session_(session), x_(XConnection::open(displayName)) {}

WindowSystemProbe::~WindowSystemProbe() = default;

std::set<Pid> WindowSystemProbe::x11ClientPids() {
    std::set<Pid> pids;
    if (!x_ || x_->isBroken()) return pids;
    // Client 0 with the pid mask: the pid of every client the server can name.
    XResClientIdSpec spec{0, XRES_CLIENT_ID_PID_MASK};
    long count = 0;
    XResClientIdValue* values = nullptr;
    const int err = x_->trapErrors([&] {
        if (XResQueryClientIds(x_->display(), 1, &spec, &count, &values) != Success) count = 0;
    });
    if (err == 0) {
        for (long i = 0; i < count; ++i) {
            const pid_t p = XResGetClientPid(&values[i]);
            if (p > 0) pids.insert(static_cast<Pid>(p));
        }
    }
    if (values) XResClientIdsDestroy(count, values);
    return pids;
}

WindowSystem WindowSystemProbe::windowSystemOf(Pid pid, bool hasWindow) {
    if (session_ == SessionType::x11) return WindowSystem::x11;
    if (x11ClientPids().count(pid)) return WindowSystem::x11;
    if (session_ == SessionType::wayland && hasWindow) return WindowSystem::wayland;
    return WindowSystem::unknown;
}

}  // namespace fl::linux_port
