#include "linux_accessibility.h"

#include "atspi_mapping.h"
#include "ports/ax_names.h"
#include "runtime/call_deadline.h"
#include "x11_connection.h"

#include <atspi/atspi.h>
#include <gio/gio.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <thread>
#include <type_traits>
#include <vector>

namespace fl::linux_port {

namespace {

enum class Kind { systemWide, application, node };

struct Entry {
    Kind kind = Kind::node;
    Pid pid = 0;
    AtspiAccessible* acc = nullptr;  // owned reference (node and application)
    int handles = 0;
};

// One public call's time allowance. It is spent early once an application stops answering.
struct Budget {
    TimePoint deadline;
    const bool* stalled = nullptr;
    bool spent() const { return (stalled && *stalled) || MonoClock::now() >= deadline; }
};

AxError errorOf(GError* e) {
    AxError r = axErrorForAtspiMessage(e ? e->message : "");
    if (e) g_error_free(e);
    return r;
}

}  // namespace

struct LinuxAccessibility::Impl {
    LinuxAccessibility& owner;
    LinuxAccessibilityOptions options;
    std::recursive_timed_mutex mutex;  // every libatspi call and the registry
    using Lock = std::unique_lock<std::recursive_timed_mutex>;
    // Elements let go of by a caller that could not wait for the lock: released by the next holder.
    std::mutex releasesMutex;
    std::vector<AxElementId> pendingReleases;
    std::map<AxElementId, Entry> entries;
    std::map<std::string, AxElementId> byPath;
    std::map<AxElementId, std::string> pathOf;
    AxElementId nextId = 1;
    AxElementId systemWideId = 0;
    std::unique_ptr<XConnection> x;
    // Applications (by bus name) left alone until then, after a round trip ran into the time-out.
    std::map<std::string, TimePoint> quietUntil;
    // The current public call met an application that does not answer.
    bool stalled = false;

    Impl(LinuxAccessibility& o, LinuxAccessibilityOptions opts) : owner(o), options(opts) {
        atspi_init();
        const int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(options.callTimeout).count());
        atspi_set_timeout(ms, ms * 4);
        x = XConnection::open();
        // The desktop as a whole: one element for the life of the port.
        systemWideId = nextId++;
        entries[systemWideId] = Entry{Kind::systemWide, 0, nullptr, 1};
    }

    // Takes the lock for a public call. A caller with a deadline (the input tap) waits no longer
    // than that and gets an empty lock: its call fails as one that cannot complete.
    Lock enter() {
        Lock lock(mutex, std::defer_lock);
        if (auto until = CallDeadline::current()) {
            if (!lock.try_lock_until(*until)) return lock;
        } else {
            lock.lock();
        }
        std::vector<AxElementId> releases;
        {
            std::lock_guard r(releasesMutex);
            releases.swap(pendingReleases);
        }
        for (AxElementId id : releases) releaseLocked(id);
        return lock;
    }

    void releaseLocked(AxElementId id) {
        auto it = entries.find(id);
        if (it == entries.end()) return;
        if (--it->second.handles > 0) return;
        if (it->second.acc) g_object_unref(it->second.acc);
        auto p = pathOf.find(id);
        if (p != pathOf.end()) {
            byPath.erase(p->second);
            pathOf.erase(p);
        }
        entries.erase(it);
    }

    // Starts a public call.
    Budget budget() {
        stalled = false;
        return Budget{CallDeadline::bound(MonoClock::now() + options.callBudget), &stalled};
    }

    static std::string busOf(AtspiAccessible* acc) {
        auto* obj = reinterpret_cast<AtspiObject*>(acc);
        const char* bus = obj && obj->app ? obj->app->bus_name : nullptr;
        return bus ? bus : "";
    }

    // One round trip into `acc`'s application, `call` reporting through `err` when given. A
    // stopped or hung application would make every call wait out the time-out again, and a
    // submission's reading makes dozens of them: once one call has failed after the whole
    // time-out, the application gets no call for `quietFor` (an empty result and a time-out
    // error come back at once) and the public call in progress gives up.
    template <class F>
    auto ask(AtspiAccessible* acc, GError** err, F&& call) -> decltype(call()) {
        using T = decltype(call());
        const std::string bus = busOf(acc);
        const TimePoint start = MonoClock::now();
        if (auto q = quietUntil.find(bus); q != quietUntil.end()) {
            if (start < q->second) {
                stalled = true;
                if (err && !*err) g_set_error_literal(err, G_IO_ERROR, G_IO_ERROR_TIMED_OUT, "Timeout: not answering");
                return T{};
            }
            quietUntil.erase(q);
        }
        T r = call();
        // A reply that came in the end is not silence (a browser building its tree on the first
        // question takes most of a second to answer it); libatspi does not report every time-out
        // as an error, so a slow call with neither an answer nor an error channel counts as one.
        bool failed = err && *err;
        if constexpr (std::is_pointer_v<T>) failed = failed || r == nullptr;
        else failed = failed || err == nullptr;
        if (failed && !bus.empty() && MonoClock::now() - start >= options.callTimeout) {
            quietUntil[bus] = MonoClock::now() + options.quietFor;
            stalled = true;
        }
        return r;
    }

    // A result for a public call: a call that met a silent application cannot complete.
    template <class R>
    R settled(R r) const {
        if (stalled && r.ok()) return R::failed(AxError::cannotComplete);
        return r;
    }
    AxError settled(AxError e) const { return stalled ? AxError::cannotComplete : e; }

    static std::string keyOf(AtspiAccessible* acc) {
        // An accessible is named by its application's bus name and its object path.
        auto* obj = reinterpret_cast<AtspiObject*>(acc);
        const char* bus = obj->app ? obj->app->bus_name : nullptr;
        return std::string(bus ? bus : "?") + ":" + (obj->path ? obj->path : "?");
    }

    // Wraps an accessible (taking over the caller's reference) into a handle.
    AxElement wrap(AtspiAccessible* acc, Kind kind, Pid pid = 0) {
        std::string key = keyOf(acc);
        auto it = byPath.find(key);
        AxElementId id;
        if (it != byPath.end()) {
            id = it->second;
            g_object_unref(acc);
        } else {
            id = nextId++;
            entries[id] = Entry{kind, pid, acc, 0};
            byPath[key] = id;
            pathOf[id] = key;
        }
        entries[id].handles++;
        return owner.makeElement(id);
    }

    Entry* find(const AxElement& e) {
        if (e.port() != &owner) return nullptr;
        auto it = entries.find(e.id());
        return it == entries.end() ? nullptr : &it->second;
    }

    AtspiAccessible* applicationOf(Pid pid, const Budget& b) {
        // libatspi keeps its caches current from the events it reads while our calls wait for
        // their replies. (Switching the cache off makes it fetch inside those event handlers,
        // which deadlocks in libdbus.)
        AtspiAccessible* desktop = atspi_get_desktop(0);
        GError* err = nullptr;
        int n = atspi_accessible_get_child_count(desktop, &err);
        if (err) g_error_free(err);
        AtspiAccessible* found = nullptr;
        for (int i = 0; i < n && !found && !b.spent(); ++i) {
            AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
            if (!app) continue;
            if (static_cast<Pid>(atspi_accessible_get_process_id(app, nullptr)) == pid) found = app;
            else g_object_unref(app);
        }
        g_object_unref(desktop);
        return found;
    }

    bool hasState(AtspiAccessible* acc, AtspiStateType s) {
        AtspiStateSet* set = ask(acc, nullptr, [&] { return atspi_accessible_get_state_set(acc); });
        bool r = set && atspi_state_set_contains(set, s);
        if (set) g_object_unref(set);
        return r;
    }

    // The window (a direct child of the app) that is active, else the first.
    int childCount(AtspiAccessible* acc, GError** err = nullptr) {
        GError* own = nullptr;
        GError** e = err ? err : &own;
        int n = ask(acc, e, [&] { return atspi_accessible_get_child_count(acc, e); });
        if (own) g_error_free(own);
        return n;
    }

    AtspiAccessible* childAt(AtspiAccessible* acc, int i) {
        GError* err = nullptr;
        AtspiAccessible* c = ask(acc, &err, [&] { return atspi_accessible_get_child_at_index(acc, i, &err); });
        if (err) g_error_free(err);
        return c;
    }

    AtspiAccessible* parentOf(AtspiAccessible* acc, GError** err = nullptr) {
        return ask(acc, err, [&] { return atspi_accessible_get_parent(acc, err); });
    }

    AtspiRole roleOf(AtspiAccessible* acc) {
        GError* err = nullptr;
        AtspiRole r = ask(acc, &err, [&] { return atspi_accessible_get_role(acc, &err); });
        if (err) g_error_free(err);
        return r;
    }

    AtspiAccessible* activeWindow(AtspiAccessible* app, const Budget& b) {
        int n = childCount(app);
        AtspiAccessible* first = nullptr;
        for (int i = 0; i < n && !b.spent(); ++i) {
            AtspiAccessible* w = childAt(app, i);
            if (!w) continue;
            if (hasState(w, ATSPI_STATE_ACTIVE)) {
                if (first) g_object_unref(first);
                return w;
            }
            if (!first) first = w;
            else g_object_unref(w);
        }
        return first;
    }

    AtspiAccessible* focusedIn(AtspiAccessible* node, int depth, const Budget& b) {
        if (depth > 25 || b.spent()) return nullptr;
        const bool focused = hasState(node, ATSPI_STATE_FOCUSED);
        int n = childCount(node);
        for (int i = 0; i < n && !b.spent(); ++i) {
            AtspiAccessible* c = childAt(node, i);
            if (!c) continue;
            AtspiAccessible* f = focusedIn(c, depth + 1, b);
            g_object_unref(c);
            if (f) return f;
        }
        // A focused container (Konsole's split pane around its terminal) passes the focus on to
        // the widget inside it: the deepest focused element is the one that takes the keys.
        return focused ? g_object_ref(node) : nullptr;
    }

    std::optional<Pid> activePid() {
        if (!x) return std::nullopt;
        return x->pidOfWindow(x->activeWindow());
    }

    bool parentEditable(AtspiAccessible* acc) {
        AtspiAccessible* parent = parentOf(acc);
        if (!parent) return false;
        bool r = hasState(parent, ATSPI_STATE_EDITABLE);
        g_object_unref(parent);
        return r;
    }

    // The text of a text object. Browsers stand each block of a rich editor (a paragraph, a list
    // item) in its parent's text as an embedded-object character; those are replaced by the
    // block's own text, blocks on lines of their own, so that what is read is what the user typed.
    std::optional<std::string> textOf(AtspiAccessible* acc, int depth, std::size_t& budget, GError** err) {
        AtspiText* t = atspi_accessible_get_text_iface(acc);
        if (!t) return std::nullopt;
        int count = ask(acc, err, [&] { return atspi_text_get_character_count(t, err); });
        gchar* raw = (err && *err) ? nullptr : ask(acc, err, [&] { return atspi_text_get_text(t, 0, count, err); });
        g_object_unref(t);
        if (err && *err) {
            g_free(raw);
            return std::nullopt;
        }
        std::string text = raw ? raw : "";
        g_free(raw);
        static constexpr std::string_view OBJECT = "\xEF\xBF\xBC";  // U+FFFC
        if (text.find(OBJECT) == std::string::npos) return text;
        AtspiHypertext* hyper = atspi_accessible_get_hypertext_iface(acc);
        std::string out;
        int charIndex = 0;
        for (std::size_t i = 0; i < text.size();) {
            const auto c = static_cast<unsigned char>(text[i]);
            const std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
            if (text.compare(i, OBJECT.size(), OBJECT) != 0) {
                out.append(text, i, len);
            } else if (hyper && depth < 8 && budget > 0) {
                --budget;
                std::optional<std::string> inner;
                int link = ask(acc, nullptr, [&] { return atspi_hypertext_get_link_index(hyper, charIndex, nullptr); });
                if (link >= 0) {
                    AtspiHyperlink* h = ask(acc, nullptr, [&] { return atspi_hypertext_get_link(hyper, link, nullptr); });
                    AtspiAccessible* child = h ? ask(acc, nullptr, [&] { return atspi_hyperlink_get_object(h, 0, nullptr); }) : nullptr;
                    if (child) {
                        inner = textOf(child, depth + 1, budget, nullptr);
                        g_object_unref(child);
                    }
                    if (h) g_object_unref(h);
                }
                if (inner) {
                    // A block's closing line break (an editor's placeholder <br>) is not text.
                    while (!inner->empty() && inner->back() == '\n') inner->pop_back();
                    if (!out.empty() && out.back() != '\n') out += '\n';
                    out += *inner;
                }
            }
            i += len;
            ++charIndex;
        }
        if (hyper) g_object_unref(hyper);
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }

    bool isTopLevel(AtspiAccessible* acc) {
        AtspiAccessible* parent = parentOf(acc);
        if (!parent) return false;
        bool r = roleOf(parent) == ATSPI_ROLE_APPLICATION;
        g_object_unref(parent);
        return r;
    }

    AxResult<AxValue> elements(AtspiAccessible* acc, const Budget& b) {
        GError* err = nullptr;
        int n = childCount(acc, &err);
        if (err) return AxResult<AxValue>::failed(errorOf(err));
        std::vector<AxElement> out;
        for (int i = 0; i < n && !b.spent(); ++i)
            if (AtspiAccessible* c = childAt(acc, i)) out.push_back(wrap(c, Kind::node));
        if (b.spent()) return AxResult<AxValue>::failed(AxError::cannotComplete);
        return AxResult<AxValue>::success(std::move(out));
    }

    std::optional<Rect> extents(AtspiAccessible* acc, AxError& error) {
        AtspiComponent* c = atspi_accessible_get_component_iface(acc);
        if (!c) {
            error = AxError::attributeUnsupported;
            return std::nullopt;
        }
        GError* err = nullptr;
        AtspiRect* r = ask(acc, &err, [&] { return atspi_component_get_extents(c, ATSPI_COORD_TYPE_SCREEN, &err); });
        g_object_unref(c);
        if (err || !r) {
            g_free(r);
            error = errorOf(err);
            return std::nullopt;
        }
        Rect out = makeRect(r->x, r->y, r->width, r->height);
        g_free(r);
        return out;
    }

    std::optional<std::string> objectAttribute(AtspiAccessible* acc, const char* name) {
        GError* err = nullptr;
        GHashTable* attrs = ask(acc, &err, [&] { return atspi_accessible_get_attributes(acc, &err); });
        if (err) g_error_free(err);
        if (!attrs) return std::nullopt;
        std::optional<std::string> out;
        if (auto* v = static_cast<const char*>(g_hash_table_lookup(attrs, name))) out = v;
        g_hash_table_unref(attrs);
        return out;
    }

    AxResult<AxValue> nodeAttribute(Entry& e, std::string_view a, const Budget& b) {
        AtspiAccessible* acc = e.acc;
        using R = AxResult<AxValue>;
        // AT-SPI may hand back a string together with an error (an empty copy on a time-out).
        auto str = [](gchar* s, GError* err) -> R {
            std::string v = s ? s : "";
            g_free(s);
            if (err) return R::failed(errorOf(err));
            return R::success(v);
        };
        GError* err = nullptr;
        if (a == ax::ROLE) {
            gchar* name = ask(acc, &err, [&] { return atspi_accessible_get_role_name(acc, &err); });
            std::string role = name ? name : "";
            g_free(name);
            if (err) return R::failed(errorOf(err));
            AtspiStateSet* set = ask(acc, nullptr, [&] { return atspi_accessible_get_state_set(acc); });
            auto has = [&](AtspiStateType t) { return set && atspi_state_set_contains(set, t); };
            const bool multi = has(ATSPI_STATE_MULTI_LINE) && !has(ATSPI_STATE_SINGLE_LINE);
            const bool editable = has(ATSPI_STATE_EDITABLE);
            if (set) g_object_unref(set);
            Editing editing = Editing::none;
            if (editable && isEditableContainerRole(role)) editing = parentEditable(acc) ? Editing::inner : Editing::host;
            return R::success(axRoleForAtspiRole(role, multi, isTopLevel(acc), editing));
        }
        // Each call is made before `str` reads `err`.
        auto text = [&](auto call) {
            gchar* s = ask(acc, &err, [&] { return call(acc, &err); });
            return str(s, err);
        };
        if (a == ax::ROLE_DESCRIPTION) return text(atspi_accessible_get_role_name);
        if (a == ax::TITLE) return text(atspi_accessible_get_name);
        if (a == ax::DESCRIPTION) return text(atspi_accessible_get_description);
        if (a == ax::IDENTIFIER) return text(atspi_accessible_get_accessible_id);
        if (a == ax::VALUE) {
            // Enough blocks for any message; a page with more cannot hold the reading up.
            std::size_t blocks = 256;
            auto value = textOf(acc, 0, blocks, &err);
            if (err) return R::failed(errorOf(err));
            if (!value) return R::failed(AxError::noValue);
            return R::success(std::move(*value));
        }
        if (a == ax::VALUE_BEFORE_INSERTION_POINT || a == ax::VALUE_AFTER_INSERTION_POINT) {
            AtspiText* t = atspi_accessible_get_text_iface(acc);
            if (!t) return R::failed(AxError::noValue);
            auto range = [&](int from, int to) -> R {
                GError* e = nullptr;
                gchar* s = ask(acc, &e, [&] { return atspi_text_get_text(t, from, to, &e); });
                return str(s, e);
            };
            R out = R::failed(AxError::noValue);
            int count = ask(acc, &err, [&] { return atspi_text_get_character_count(t, &err); });
            int caret = err ? -1 : ask(acc, &err, [&] { return atspi_text_get_caret_offset(t, &err); });
            if (err) {
                out = R::failed(errorOf(err));
            } else if (caret >= 0 && caret <= count) {
                // Konsole's ranges include the character at their end: an empty range that comes
                // back with a character in it tells such a toolkit apart.
                const R probe = range(caret, caret);
                const bool inclusiveEnd = probe.ok() && !std::get<std::string>(*probe.value).empty();
                const int limit = ax::MAX_INSERTION_POINT_CONTEXT;
                if (a == ax::VALUE_BEFORE_INSERTION_POINT) {
                    const int from = caret > limit ? caret - limit : 0;
                    out = caret == from ? R::success(std::string()) : range(from, inclusiveEnd ? caret - 1 : caret);
                } else {
                    const int to = count - caret > limit ? caret + limit : count;
                    out = to == caret ? R::success(std::string()) : range(caret, inclusiveEnd ? to - 1 : to);
                }
            }
            g_object_unref(t);
            return out;
        }
        if (a == ax::DOM_CLASS_LIST) {
            auto c = objectAttribute(acc, "class");
            if (!c) return R::failed(AxError::attributeUnsupported);
            return R::success(domClassList(*c));
        }
        if (a == ax::DOM_IDENTIFIER) {
            auto c = objectAttribute(acc, "id");
            if (!c) return R::failed(AxError::attributeUnsupported);
            return R::success(*c);
        }
        if (a == ax::PLACEHOLDER_VALUE) {
            auto c = objectAttribute(acc, "placeholder-text");
            if (!c) return R::failed(AxError::noValue);
            return R::success(*c);
        }
        if (a == ax::FRAME || a == ax::POSITION || a == ax::SIZE) {
            AxError error = AxError::failure;
            auto r = extents(acc, error);
            if (!r) return R::failed(error);
            if (a == ax::POSITION) return R::success(r->origin);
            if (a == ax::SIZE) return R::success(r->size);
            return R::success(*r);
        }
        if (a == ax::CHILDREN) return elements(acc, b);
        if (a == ax::PARENT) {
            AtspiAccessible* p = parentOf(acc, &err);
            if (err || !p) return R::failed(err ? errorOf(err) : AxError::noValue);
            bool app = roleOf(p) == ATSPI_ROLE_APPLICATION;
            return R::success(wrap(p, app ? Kind::application : Kind::node,
                                   app ? static_cast<Pid>(atspi_accessible_get_process_id(p, nullptr)) : 0));
        }
        if (a == ax::WINDOW) {
            AtspiAccessible* cur = g_object_ref(acc);
            for (int depth = 0; depth < 50 && !b.spent(); ++depth) {
                AtspiAccessible* p = parentOf(cur);
                if (!p) break;
                if (roleOf(p) == ATSPI_ROLE_APPLICATION) {
                    g_object_unref(p);
                    return R::success(wrap(cur, Kind::node));
                }
                g_object_unref(cur);
                cur = p;
            }
            g_object_unref(cur);
            return R::failed(b.spent() ? AxError::cannotComplete : AxError::noValue);
        }
        if (a == ax::FOCUSED) return R::success(hasState(acc, ATSPI_STATE_FOCUSED));
        if (a == ax::ENABLED) return R::success(hasState(acc, ATSPI_STATE_ENABLED));
        return R::failed(AxError::attributeUnsupported);
    }

    AxResult<AxValue> appAttribute(Entry& e, std::string_view a, const Budget& b) {
        using R = AxResult<AxValue>;
        if (a == ax::ROLE) return R::success(std::string(ax::ROLE_APPLICATION));
        if (!e.acc) {
            e.acc = applicationOf(e.pid, b);
            if (!e.acc) return R::failed(b.spent() ? AxError::cannotComplete : AxError::notImplemented);
        }
        if (a == ax::TITLE) {
            gchar* n = ask(e.acc, nullptr, [&] { return atspi_accessible_get_name(e.acc, nullptr); });
            std::string v = n ? n : "";
            g_free(n);
            return R::success(v);
        }
        if (a == ax::WINDOWS || a == ax::CHILDREN) return elements(e.acc, b);
        if (a == ax::FOCUSED_WINDOW || a == ax::MAIN_WINDOW) {
            AtspiAccessible* w = activeWindow(e.acc, b);
            if (!w) return R::failed(b.spent() ? AxError::cannotComplete : AxError::noValue);
            return R::success(wrap(w, Kind::node));
        }
        if (a == ax::FOCUSED_UI_ELEMENT) {
            AtspiAccessible* w = activeWindow(e.acc, b);
            if (!w) return R::failed(b.spent() ? AxError::cannotComplete : AxError::noValue);
            AtspiAccessible* f = focusedIn(w, 0, b);
            g_object_unref(w);
            if (!f) return R::failed(b.spent() ? AxError::cannotComplete : AxError::noValue);
            return R::success(wrap(f, Kind::node));
        }
        return R::failed(AxError::attributeUnsupported);
    }

    AxResult<AxValue> attribute(const AxElement& element, std::string_view a) {
        auto lock = enter();
        if (!lock) return AxResult<AxValue>::failed(AxError::cannotComplete);
        Entry* e = find(element);
        if (!e) return AxResult<AxValue>::failed(AxError::invalidElement);
        Budget b = budget();
        return settled(attributeWithin(*e, a, b));
    }

    AxResult<AxValue> attributeWithin(Entry& entry, std::string_view a, const Budget& b) {
        Entry* e = &entry;
        if (e->kind == Kind::systemWide) {
            if (a == ax::ROLE) return AxResult<AxValue>::success(std::string(ax::ROLE_SYSTEM_WIDE));
            auto pid = activePid();
            if (!pid) return AxResult<AxValue>::failed(AxError::noValue);
            AxElement app = owner.createApplication(*pid);
            if (a == ax::FOCUSED_APPLICATION) return AxResult<AxValue>::success(app);
            if (a == ax::FOCUSED_UI_ELEMENT) return appAttribute(*find(app), a, b);
            return AxResult<AxValue>::failed(AxError::attributeUnsupported);
        }
        if (e->kind == Kind::application) return appAttribute(*e, a, b);
        return nodeAttribute(*e, a, b);
    }
};

LinuxAccessibility::LinuxAccessibility(LinuxAccessibilityOptions options)
    : impl_(std::make_unique<Impl>(*this, options)), trust_(std::make_unique<TrustWatch>(options.callBudget)) {}

LinuxAccessibility::~LinuxAccessibility() = default;

namespace {

// Whether the desktop's accessibility bus is switched on, asked of the bus launcher.
bool askAccessibilityEnabled(Duration budget) {
    bool enabled = false;
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
        const int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(budget).count());
        GVariant* r = g_dbus_connection_call_sync(bus, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties",
                                                  "Get", g_variant_new("(ss)", "org.a11y.Status", "IsEnabled"),
                                                  G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, ms, nullptr,
                                                  nullptr);
        if (r) {
            GVariant* v = nullptr;
            g_variant_get(r, "(v)", &v);
            enabled = g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(v);
            g_variant_unref(v);
            g_variant_unref(r);
        }
        g_object_unref(bus);
    }
    return enabled;
}

}  // namespace

// The input tap asks on every event it sees, and it must answer within its own deadline: it
// never waits on the bus, nor on the lock that AT-SPI calls hold (a wake-up of a slow app holds
// it for most of a second). A watcher thread asks the bus every `TRUST_REFRESH` and the tap
// reads its latest answer, so a revocation is seen well within the permission poll's 1 s.
struct LinuxAccessibility::TrustWatch {
    static constexpr Duration TRUST_REFRESH = std::chrono::milliseconds(250);

    explicit TrustWatch(Duration budget) : budget(budget) {}
    ~TrustWatch() {
        {
            std::lock_guard lock(mutex);
            stop = true;
        }
        cv.notify_all();
        if (thread.joinable()) thread.join();
    }

    bool read() {
        const int known = state.load();
        if (known >= 0) return known == 1;
        // The first question of all (at start-up, before any tap exists) waits for its answer.
        refreshNow();
        startOnce();
        return state.load() == 1;
    }

    void refreshNow() { state.store(askAccessibilityEnabled(budget) ? 1 : 0); }

    void startOnce() {
        std::lock_guard lock(mutex);
        if (started || stop) return;
        started = true;
        thread = std::thread([this] {
            std::unique_lock lock(mutex);
            while (!stop) {
                if (cv.wait_for(lock, TRUST_REFRESH, [this] { return stop; })) break;
                lock.unlock();
                refreshNow();
                lock.lock();
            }
        });
    }

    const Duration budget;
    std::atomic<int> state{-1};  // -1 not asked yet, 0 off, 1 on
    std::mutex mutex;
    std::condition_variable cv;
    bool started = false;
    bool stop = false;
    std::thread thread;
};

bool LinuxAccessibility::isProcessTrusted() { return trust_->read(); }

bool LinuxAccessibility::isProcessTrustedWithPrompt(bool prompt) {
    if (isProcessTrusted() || !prompt) return isProcessTrusted();
    // The desktop's way of asking: switch the accessibility bus on.
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
        GVariant* r = g_dbus_connection_call_sync(
            bus, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
            g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(TRUE)), nullptr,
            G_DBUS_CALL_FLAGS_NO_AUTO_START, 500, nullptr, nullptr);
        if (r) g_variant_unref(r);
        g_object_unref(bus);
    }
    trust_->refreshNow();
    return isProcessTrusted();
}

AxElement LinuxAccessibility::createSystemWide() { return makeElement(impl_->systemWideId); }

AxElement LinuxAccessibility::createApplication(Pid pid) {
    auto lock = impl_->enter();
    // No entry: every call on it fails as an invalid element.
    if (!lock) return makeElement(0);
    std::string key = "app:" + std::to_string(pid);
    auto it = impl_->byPath.find(key);
    AxElementId id;
    if (it != impl_->byPath.end()) {
        id = it->second;
    } else {
        id = impl_->nextId++;
        impl_->entries[id] = Entry{Kind::application, pid, nullptr, 0};
        impl_->byPath[key] = id;
        impl_->pathOf[id] = key;
    }
    impl_->entries[id].handles++;
    return makeElement(id);
}

AxResult<AxValue> LinuxAccessibility::copyAttributeValue(const AxElement& element, std::string_view attribute) {
    return impl_->attribute(element, attribute);
}

AxResult<AxElement> LinuxAccessibility::copyElementAtPosition(const AxElement& root, Point point) {
    using R = AxResult<AxElement>;
    auto lock = impl_->enter();
    if (!lock) return R::failed(AxError::cannotComplete);
    Entry* r = impl_->find(root);
    if (!r) return R::failed(AxError::invalidElement);
    Budget b = impl_->budget();
    Pid pid = r->pid;
    if (r->kind != Kind::application) {
        if (!impl_->x) return R::failed(AxError::failure);
        auto w = impl_->x->clientWindowAt(point);
        auto p = w ? impl_->x->pidOfWindow(*w) : std::nullopt;
        if (!p) return R::failed(AxError::noValue);
        pid = *p;
    }
    AtspiAccessible* app = impl_->applicationOf(pid, b);
    if (!app) return R::failed(b.spent() ? AxError::cannotComplete : AxError::notImplemented);
    // The window holding the point, then down through the deepest child at the point.
    AtspiAccessible* cur = nullptr;
    int n = impl_->childCount(app);
    for (int i = 0; i < n && !cur && !b.spent(); ++i) {
        AtspiAccessible* w = impl_->childAt(app, i);
        if (!w) continue;
        AxError ignored = AxError::failure;
        auto ext = impl_->extents(w, ignored);
        if (ext && ext->contains(point) && impl_->hasState(w, ATSPI_STATE_SHOWING)) cur = w;
        else g_object_unref(w);
    }
    g_object_unref(app);
    if (!cur) return R::failed(b.spent() ? AxError::cannotComplete : AxError::noValue);
    for (int depth = 0; depth < 40 && !b.spent(); ++depth) {
        AtspiComponent* c = atspi_accessible_get_component_iface(cur);
        if (!c) break;
        AtspiAccessible* next = impl_->ask(cur, nullptr, [&] {
            return atspi_component_get_accessible_at_point(c, static_cast<gint>(point.x), static_cast<gint>(point.y),
                                                           ATSPI_COORD_TYPE_SCREEN, nullptr);
        });
        g_object_unref(c);
        if (!next || next == cur || Impl::keyOf(next) == Impl::keyOf(cur)) {
            if (next) g_object_unref(next);
            break;
        }
        g_object_unref(cur);
        cur = next;
        // A button is what was hit, as on other desktops: its label is part of it. Chromium
        // answers a hit test inside a button's text with a fresh text object every time, so
        // going on would only spend the call's time.
        const AtspiRole role = impl_->roleOf(cur);
        if (role == ATSPI_ROLE_PUSH_BUTTON || role == ATSPI_ROLE_TOGGLE_BUTTON) break;
    }
    // A hit on a button's label is a hit on the button.
    if (!b.spent()) {
        const AtspiRole role = impl_->roleOf(cur);
        if (role == ATSPI_ROLE_STATIC || role == ATSPI_ROLE_TEXT || role == ATSPI_ROLE_LABEL) {
            if (AtspiAccessible* parent = impl_->parentOf(cur)) {
                const AtspiRole up = impl_->roleOf(parent);
                if (up == ATSPI_ROLE_PUSH_BUTTON || up == ATSPI_ROLE_TOGGLE_BUTTON) {
                    g_object_unref(cur);
                    cur = parent;
                } else {
                    g_object_unref(parent);
                }
            }
        }
    }
    if (b.spent()) {
        g_object_unref(cur);
        return R::failed(AxError::cannotComplete);
    }
    return R::success(impl_->wrap(cur, Kind::node));
}

AxResult<Pid> LinuxAccessibility::getPid(const AxElement& element) {
    auto lock = impl_->enter();
    if (!lock) return AxResult<Pid>::failed(AxError::cannotComplete);
    Entry* e = impl_->find(element);
    if (!e || e->kind == Kind::systemWide) return AxResult<Pid>::failed(AxError::invalidElement);
    if (e->kind == Kind::application) return AxResult<Pid>::success(e->pid);
    GError* err = nullptr;
    guint pid = atspi_accessible_get_process_id(e->acc, &err);
    if (err) return AxResult<Pid>::failed(errorOf(err));
    return AxResult<Pid>::success(static_cast<Pid>(pid));
}

AxResult<bool> LinuxAccessibility::isAttributeSettable(const AxElement& element, std::string_view attribute) {
    auto lock = impl_->enter();
    if (!lock) return AxResult<bool>::failed(AxError::cannotComplete);
    Entry* e = impl_->find(element);
    if (!e) return AxResult<bool>::failed(AxError::invalidElement);
    if (e->kind != Kind::node) return AxResult<bool>::success(false);
    (void)impl_->budget();
    if (attribute == ax::VALUE) {
        AtspiEditableText* t = atspi_accessible_get_editable_text_iface(e->acc);
        bool editable = t && impl_->hasState(e->acc, ATSPI_STATE_EDITABLE);
        if (t) g_object_unref(t);
        return impl_->settled(AxResult<bool>::success(editable));
    }
    if (attribute == ax::FOCUSED)
        return impl_->settled(AxResult<bool>::success(impl_->hasState(e->acc, ATSPI_STATE_FOCUSABLE)));
    return AxResult<bool>::success(false);
}

AxError LinuxAccessibility::setAttributeValue(const AxElement& element, std::string_view attribute, const AxValue& value) {
    auto lock = impl_->enter();
    if (!lock) return AxError::cannotComplete;
    Entry* e = impl_->find(element);
    if (!e) return AxError::invalidElement;
    if (e->kind == Kind::application && attribute == ax::MANUAL_ACCESSIBILITY) {
        // Chromium (and so every Electron app) builds the accessible tree of its web content only
        // once it sees an assistive client at work, and what it watches for is a client reading
        // the application's object attributes, as screen readers do when they meet an app. Doing
        // the same switches the content on for that app alone, at once and without a restart.
        // The desktop-wide switches (ACCESSIBILITY_ENABLED, the screen-reader flag of the bus)
        // would reach every app, and did not expose Chromium's content here (ports/linux/README.md).
        Budget b = impl_->budget();
        if (!e->acc) e->acc = impl_->applicationOf(e->pid, b);
        if (!e->acc) return impl_->settled(b.spent() ? AxError::cannotComplete : AxError::notImplemented);
        GError* err = nullptr;
        GHashTable* attrs = impl_->ask(e->acc, &err, [&] { return atspi_accessible_get_attributes(e->acc, &err); });
        if (attrs) g_hash_table_unref(attrs);
        if (err) return errorOf(err);
        return impl_->settled(AxError::success);
    }
    if (e->kind != Kind::node) return AxError::attributeUnsupported;
    (void)impl_->budget();
    if (attribute == ax::VALUE) {
        auto* text = std::get_if<std::string>(&value);
        if (!text) return AxError::illegalArgument;
        AtspiEditableText* t = atspi_accessible_get_editable_text_iface(e->acc);
        if (!t) return AxError::attributeUnsupported;
        GError* err = nullptr;
        gboolean ok =
            impl_->ask(e->acc, &err, [&] { return atspi_editable_text_set_text_contents(t, text->c_str(), &err); });
        g_object_unref(t);
        if (err) return errorOf(err);
        return ok ? AxError::success : AxError::failure;
    }
    if (attribute == ax::FOCUSED) {
        AtspiComponent* c = atspi_accessible_get_component_iface(e->acc);
        if (!c) return AxError::attributeUnsupported;
        GError* err = nullptr;
        gboolean ok = impl_->ask(e->acc, &err, [&] { return atspi_component_grab_focus(c, &err); });
        g_object_unref(c);
        if (err) return errorOf(err);
        return ok ? AxError::success : AxError::failure;
    }
    return AxError::attributeUnsupported;
}

AxError LinuxAccessibility::performAction(const AxElement& element, std::string_view action) {
    auto lock = impl_->enter();
    if (!lock) return AxError::cannotComplete;
    Entry* e = impl_->find(element);
    if (!e) return AxError::invalidElement;
    if (e->kind != Kind::node || action != ax::ACTION_PRESS) return AxError::actionUnsupported;
    AtspiAction* a = atspi_accessible_get_action_iface(e->acc);
    if (!a) return AxError::actionUnsupported;
    (void)impl_->budget();
    GError* err = nullptr;
    int n = impl_->ask(e->acc, &err, [&] { return atspi_action_get_n_actions(a, &err); });
    if (err) {
        g_object_unref(a);
        return errorOf(err);
    }
    int chosen = n > 0 ? 0 : -1;
    for (int i = 0; i < n && !impl_->stalled; ++i) {
        gchar* name = impl_->ask(e->acc, nullptr, [&] { return atspi_action_get_action_name(a, i, nullptr); });
        std::string s = name ? name : "";
        g_free(name);
        if (s == "click" || s == "press" || s == "Press" || s == "activate") {
            chosen = i;
            break;
        }
    }
    AxError result = AxError::actionUnsupported;
    if (chosen >= 0) {
        gboolean ok = impl_->ask(e->acc, &err, [&] { return atspi_action_do_action(a, chosen, &err); });
        result = err ? errorOf(err) : (ok ? AxError::success : AxError::failure);
    }
    g_object_unref(a);
    return impl_->settled(result);
}

void LinuxAccessibility::releaseElement(AxElementId id) noexcept {
    if (id == impl_->systemWideId || id == 0) return;
    auto lock = impl_->enter();
    if (!lock) {
        std::lock_guard r(impl_->releasesMutex);
        impl_->pendingReleases.push_back(id);
        return;
    }
    impl_->releaseLocked(id);
}

}  // namespace fl::linux_port
