/*
 * Decides, for each application on the accessibility bus, whether the port can hold its Return,
 * and says how or why not, ready for the log. readRunningApplications asks the registry for its
 * children and resolves each sender's pid through the message bus. It reads each one's name,
 * toolkit and version from its accessible root and uses the probe to mark it X11 or Wayland.
 * coverageOf classifies those facts, and coverageLine renders them with the monitored flag. Every
 * bus call is synchronous and waits at most the caller's timeout.
 */
#include "wayland_coverage.h"

#include <gio/gio.h>

#include <algorithm>
#include <cctype>

namespace fl::linux_port {

namespace {

// Goes through unsigned char so bytes above 127 never reach tolower as negative values; "Qt"
// becomes "qt" and "GTK" becomes "gtk", which is what the comparisons below expect.
std::string lowercase(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Reads at most six leading digits, so the result stays far below int overflow: "3.24.38" gives 3,
// "10x" gives 10, and an empty or non-numeric version gives -1, which fails every range check in
// coverageOf.
int majorVersion(const std::string& version) {
    int major = 0;
    std::size_t i = 0;
    while (i < version.size() && i < 6 && std::isdigit(static_cast<unsigned char>(version[i])))
        major = major * 10 + (version[i++] - '0');
    return i == 0 ? -1 : major;
}

// Truncates to whole milliseconds for GDBus's int timeout: 1500 microseconds becomes 1 ms.
int timeoutMs(Duration d) {
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Reads one property of the accessible root on `sender` through the Properties interface; a
// missing reply or a non-string value both yield an empty string, never an error.
std::string stringProperty(GDBusConnection* bus, const std::string& sender, const char* interface, const char* name,
                           Duration timeout) {
    std::string value;
    GVariant* r = g_dbus_connection_call_sync(bus, sender.c_str(), "/org/a11y/atspi/accessible/root",
                                              "org.freedesktop.DBus.Properties", "Get",
                                              g_variant_new("(ss)", interface, name), G_VARIANT_TYPE("(v)"),
                                              G_DBUS_CALL_FLAGS_NO_AUTO_START, timeoutMs(timeout), nullptr, nullptr);
    if (!r) return value;
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    if (v && g_variant_is_of_type(v, G_VARIANT_TYPE_STRING)) value = g_variant_get_string(v, nullptr);
    // The variant that "(v)" unpacks is a new reference, so it is released here along with the
    // reply.
    if (v) g_variant_unref(v);
    g_variant_unref(r);
    constexpr std::size_t kMax = 256;  // names come from other programs
    if (value.size() > kMax) value.resize(kMax);
    return value;
}

}  // namespace

// X11 applications are covered by the X11 hold, and an unknown window system by nothing. Under
// Wayland, only GTK 2 or 3 (named "gtk" or "gail") and Qt forward keys, and only with a virtual
// keyboard. Example: toolkit "GTK" at "4.12.0" gives major 4, no forwarding, and the GDK_BACKEND
// hint.
Coverage coverageOf(const RunningAppFacts& app, bool canReplay) {
    if (app.system == WindowSystem::x11) return {true, "X11 key hold"};
    if (app.system != WindowSystem::wayland) return {false, "no window seen yet"};
    const std::string toolkit = lowercase(app.toolkit);
    const int major = majorVersion(app.toolkitVersion);
    const bool gtk = toolkit == "gtk" || toolkit == "gail";
    // Toolkits that hand their keys to the accessibility registry and wait for its answer.
    const bool forwards = (gtk && major >= 2 && major <= 3) || toolkit == "qt";
    if (forwards) {
        if (!canReplay)
            return {false, "native Wayland app, but the compositor offers no virtual keyboard to give a held Return back"};
        return {true, "accessibility key hold"};
    }
    const std::string base = "native Wayland app without key forwarding";
    if (toolkit == "chromium") return {false, base + ": start it with `--ozone-platform=x11`"};
    if (gtk) return {false, base + ": start it with `GDK_BACKEND=x11`"};
    return {false, base};
}

// Two-space indent, the name or "(unnamed)", the pid and window system, then the verdict; an
// unmonitored app says "not monitored" whatever its coverage.
std::string coverageLine(const RunningAppFacts& app, bool monitored, const Coverage& coverage) {
    std::string line = "  " + (app.name.empty() ? std::string("(unnamed)") : app.name) + " (pid " +
                       std::to_string(app.pid) + ", " + windowSystemName(app.system) + "): ";
    if (!monitored) return line + "not monitored";
    return line + (coverage.isProtected ? "protected by " + coverage.how : "NOT protected: " + coverage.how);
}

// A null bus or a failed registry call both give an empty list.
std::vector<RunningAppFacts> readRunningApplications(GDBusConnection* bus, WindowSystemProbe& probe, Duration timeout,
                                                     std::size_t maxApps) {
    std::vector<RunningAppFacts> apps;
    if (!bus) return apps;
    GVariant* r = g_dbus_connection_call_sync(bus, "org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root",
                                              "org.a11y.atspi.Accessible", "GetChildren", nullptr,
                                              G_VARIANT_TYPE("(a(so))"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                              timeoutMs(timeout), nullptr, nullptr);
    if (!r) return apps;
    std::vector<std::string> senders;
    GVariantIter* it = nullptr;
    g_variant_get(r, "(a(so))", &it);
    const gchar* name = nullptr;
    const gchar* path = nullptr;
    while (senders.size() < maxApps && g_variant_iter_loop(it, "(&s&o)", &name, &path)) senders.emplace_back(name);
    g_variant_iter_free(it);
    g_variant_unref(r);
    // The XWayland client pids are read once for the whole list, not per application.
    const auto x11 = probe.x11ClientPids();
    for (const auto& sender : senders) {
        GVariant* p = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                                  g_variant_new("(s)", sender.c_str()), G_VARIANT_TYPE("(u)"),
                                                  G_DBUS_CALL_FLAGS_NONE, timeoutMs(timeout), nullptr, nullptr);
        // A sender whose pid cannot be resolved is dropped, so the list can be shorter than the
        // registry's.
        if (!p) continue;
        guint32 pid = 0;
        g_variant_get(p, "(u)", &pid);
        g_variant_unref(p);
        RunningAppFacts app;
        app.pid = static_cast<Pid>(pid);
        app.name = stringProperty(bus, sender, "org.a11y.atspi.Accessible", "Name", timeout);
        app.toolkit = stringProperty(bus, sender, "org.a11y.atspi.Application", "ToolkitName", timeout);
        app.toolkitVersion = stringProperty(bus, sender, "org.a11y.atspi.Application", "Version", timeout);
        // On an X11 session every app is X11; under Wayland, a pid among the X11 clients is
        // XWayland and any other is native; another session type leaves the system unknown, which
        // coverageOf reports as no window seen.
        if (probe.session() == SessionType::x11 || x11.count(app.pid)) app.system = WindowSystem::x11;
        else if (probe.session() == SessionType::wayland) app.system = WindowSystem::wayland;
        apps.push_back(std::move(app));
    }
    return apps;
}

}  // namespace fl::linux_port
