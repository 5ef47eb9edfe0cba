#include "wayland_virtual_keyboard.h"

#include "virtual-keyboard-unstable-v1-client-protocol.h"

#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

namespace fl::linux_port {

namespace {

// A keymap the compositor hands over is a file of at most this size; a larger one is refused.
constexpr std::uint32_t kMaxKeymapBytes = 1u << 20;

std::uint32_t nowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint32_t>(ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
}

// The keymap text in a sealed-size anonymous file, as the protocol passes keymaps.
int keymapFile(const std::string& text) {
    const int fd = memfd_create("fl-keymap", MFD_CLOEXEC);
    if (fd < 0) return -1;
    const char* p = text.c_str();
    std::size_t left = text.size() + 1;  // with its terminating NUL, as xkbcommon writes them
    while (left > 0) {
        const ssize_t n = write(fd, p, left);
        if (n <= 0) {
            close(fd);
            return -1;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return fd;
}

}  // namespace

struct WaylandVirtualKeyboard::Impl {
    wl_display* display = nullptr;
    wl_registry* registry = nullptr;
    wl_seat* seat = nullptr;
    wl_keyboard* seatKeyboard = nullptr;
    zwp_virtual_keyboard_manager_v1* manager = nullptr;
    zwp_virtual_keyboard_v1* keyboard = nullptr;
    xkb_context* xkb = nullptr;
    xkb_keymap* keymap = nullptr;
    std::string keymapText;     // the keymap uploaded
    std::string seatKeymapText;  // the last keymap the compositor gave the seat's keyboard
    bool fromSeat = false;
    std::string ownLayout;

    ~Impl() {
        if (keyboard) zwp_virtual_keyboard_v1_destroy(keyboard);
        if (manager) zwp_virtual_keyboard_manager_v1_destroy(manager);
        if (seatKeyboard) wl_keyboard_destroy(seatKeyboard);
        if (seat) wl_seat_destroy(seat);
        if (registry) wl_registry_destroy(registry);
        if (display) wl_display_disconnect(display);
        if (keymap) xkb_keymap_unref(keymap);
        if (xkb) xkb_context_unref(xkb);
    }

    static void onGlobal(void* data, wl_registry* reg, std::uint32_t name, const char* interface, std::uint32_t version) {
        auto* self = static_cast<Impl*>(data);
        if (!self->seat && std::strcmp(interface, wl_seat_interface.name) == 0) {
            self->seat = static_cast<wl_seat*>(wl_registry_bind(reg, name, &wl_seat_interface, std::min(version, 4u)));
            wl_seat_add_listener(self->seat, &seatListener, self);
        } else if (!self->manager && std::strcmp(interface, zwp_virtual_keyboard_manager_v1_interface.name) == 0) {
            self->manager = static_cast<zwp_virtual_keyboard_manager_v1*>(
                wl_registry_bind(reg, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
        }
    }
    static void onGlobalRemove(void*, wl_registry*, std::uint32_t) {}
    static constexpr wl_registry_listener registryListener{onGlobal, onGlobalRemove};

    static void onCapabilities(void* data, wl_seat* seat, std::uint32_t caps) {
        auto* self = static_cast<Impl*>(data);
        if ((caps & WL_SEAT_CAPABILITY_KEYBOARD) && !self->seatKeyboard) {
            self->seatKeyboard = wl_seat_get_keyboard(seat);
            wl_keyboard_add_listener(self->seatKeyboard, &keyboardListener, self);
        } else if (!(caps & WL_SEAT_CAPABILITY_KEYBOARD) && self->seatKeyboard) {
            wl_keyboard_destroy(self->seatKeyboard);
            self->seatKeyboard = nullptr;
        }
    }
    static void onSeatName(void*, wl_seat*, const char*) {}
    static constexpr wl_seat_listener seatListener{onCapabilities, onSeatName};

    static void onKeymap(void* data, wl_keyboard*, std::uint32_t format, int fd, std::uint32_t size) {
        auto* self = static_cast<Impl*>(data);
        if (format == WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 && size > 0 && size <= kMaxKeymapBytes) {
            void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
            if (map != MAP_FAILED) {
                const char* text = static_cast<const char*>(map);
                self->seatKeymapText.assign(text, strnlen(text, size));
                munmap(map, size);
            }
        }
        close(fd);
    }
    static void onEnter(void*, wl_keyboard*, std::uint32_t, wl_surface*, wl_array*) {}
    static void onLeave(void*, wl_keyboard*, std::uint32_t, wl_surface*) {}
    static void onKey(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {}
    static void onModifiers(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {}
    static void onRepeatInfo(void*, wl_keyboard*, std::int32_t, std::int32_t) {}
    static constexpr wl_keyboard_listener keyboardListener{onKeymap, onEnter, onLeave, onKey, onModifiers, onRepeatInfo};

    // Uploads `text` when it differs from the keymap in use.
    bool useKeymap(const std::string& text, bool seatKeymap) {
        if (text.empty() || text == keymapText) return !keymapText.empty();
        xkb_keymap* parsed = xkb_keymap_new_from_string(xkb, text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                                        XKB_KEYMAP_COMPILE_NO_FLAGS);
        if (!parsed) return !keymapText.empty();
        const int fd = keymapFile(text);
        if (fd < 0) {
            xkb_keymap_unref(parsed);
            return !keymapText.empty();
        }
        zwp_virtual_keyboard_v1_keymap(keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd,
                                       static_cast<std::uint32_t>(text.size() + 1));
        close(fd);
        if (keymap) xkb_keymap_unref(keymap);
        keymap = parsed;
        keymapText = text;
        fromSeat = seatKeymap;
        return true;
    }

    // The seat's keymap when the compositor gave one, else the default layout of this system
    // (XKB_DEFAULT_* or the compiled-in defaults).
    bool refreshKeymap() {
        if (wl_display_roundtrip(display) < 0) return false;
        if (ownLayout.empty() && !seatKeymapText.empty()) return useKeymap(seatKeymapText, true);
        if (!keymapText.empty()) return true;
        xkb_rule_names names{};
        names.layout = ownLayout.empty() ? nullptr : ownLayout.c_str();
        xkb_keymap* fallback = xkb_keymap_new_from_names(xkb, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
        if (!fallback) return false;
        char* text = xkb_keymap_get_as_string(fallback, XKB_KEYMAP_FORMAT_TEXT_V1);
        xkb_keymap_unref(fallback);
        if (!text) return false;
        const bool ok = useKeymap(text, false);
        free(text);
        return ok;
    }
};

WaylandVirtualKeyboard::WaylandVirtualKeyboard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WaylandVirtualKeyboard::~WaylandVirtualKeyboard() = default;

std::unique_ptr<WaylandVirtualKeyboard> WaylandVirtualKeyboard::connect(const char* displayName, std::string* error,
                                                                        const std::string& ownLayout) {
    auto fail = [&](const char* why) -> std::unique_ptr<WaylandVirtualKeyboard> {
        if (error) *error = why;
        return nullptr;
    };
    auto impl = std::make_unique<Impl>();
    impl->ownLayout = ownLayout;
    impl->display = wl_display_connect(displayName);
    if (!impl->display) return fail("no Wayland display");
    impl->xkb = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    if (!impl->xkb) return fail("no keymap context");
    impl->registry = wl_display_get_registry(impl->display);
    wl_registry_add_listener(impl->registry, &Impl::registryListener, impl.get());
    // Globals, then the seat's capabilities, then its keyboard's keymap.
    for (int i = 0; i < 3; ++i)
        if (wl_display_roundtrip(impl->display) < 0) return fail("the Wayland connection broke");
    if (!impl->seat) return fail("the compositor has no seat");
    if (!impl->manager) return fail("the compositor offers no virtual keyboards");
    impl->keyboard = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(impl->manager, impl->seat);
    if (!impl->refreshKeymap()) return fail("no keymap to type with");
    if (wl_display_roundtrip(impl->display) < 0) return fail("the compositor refused the virtual keyboard");
    return std::unique_ptr<WaylandVirtualKeyboard>(new WaylandVirtualKeyboard(std::move(impl)));
}

bool WaylandVirtualKeyboard::send(const std::vector<VirtualKey>& keys) {
    std::lock_guard lock(mutex_);
    if (!impl_->refreshKeymap()) return false;
    // The compositor takes a virtual keyboard's modifier state from the client, so Shift and
    // the others are followed here and sent whenever they change.
    xkb_state* state = xkb_state_new(impl_->keymap);
    if (!state) return false;
    std::uint32_t sentMods = 0;
    for (const auto& k : keys) {
        zwp_virtual_keyboard_v1_key(impl_->keyboard, nowMs(), k.evdevCode,
                                    k.down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
        xkb_state_update_key(state, k.evdevCode + 8, k.down ? XKB_KEY_DOWN : XKB_KEY_UP);
        const auto depressed = xkb_state_serialize_mods(state, XKB_STATE_MODS_DEPRESSED);
        if (depressed != sentMods) {
            zwp_virtual_keyboard_v1_modifiers(impl_->keyboard, depressed, 0, 0, 0);
            sentMods = depressed;
        }
    }
    if (sentMods != 0) zwp_virtual_keyboard_v1_modifiers(impl_->keyboard, 0, 0, 0, 0);
    xkb_state_unref(state);
    return wl_display_roundtrip(impl_->display) >= 0;
}

bool WaylandVirtualKeyboard::tap(const std::vector<std::uint32_t>& evdevCodes) {
    std::vector<VirtualKey> keys;
    keys.reserve(evdevCodes.size() * 2);
    for (auto c : evdevCodes) {
        keys.push_back({c, true});
        keys.push_back({c, false});
    }
    return send(keys);
}

std::optional<std::uint32_t> WaylandVirtualKeyboard::codeForKeysym(std::uint32_t keysym) {
    std::lock_guard lock(mutex_);
    if (!impl_->refreshKeymap() || !impl_->keymap) return std::nullopt;
    xkb_keymap* km = impl_->keymap;
    for (xkb_keycode_t kc = xkb_keymap_min_keycode(km); kc <= xkb_keymap_max_keycode(km); ++kc) {
        const xkb_keysym_t* syms = nullptr;
        const int n = xkb_keymap_key_get_syms_by_level(km, kc, 0, 0, &syms);
        for (int i = 0; i < n; ++i)
            if (syms[i] == keysym && kc >= 8) return kc - 8;
    }
    return std::nullopt;
}

bool WaylandVirtualKeyboard::typeText(const std::string& utf8) {
    std::vector<VirtualKey> keys;
    std::optional<std::uint32_t> shift;
    {
        std::lock_guard lock(mutex_);
        if (!impl_->refreshKeymap() || !impl_->keymap) return false;
        xkb_keymap* km = impl_->keymap;
        // Where a keysym sits: its key and whether it needs Shift (level 2).
        auto find = [&](xkb_keysym_t want) -> std::optional<std::pair<std::uint32_t, bool>> {
            for (xkb_keycode_t kc = xkb_keymap_min_keycode(km); kc <= xkb_keymap_max_keycode(km); ++kc) {
                for (xkb_level_index_t level = 0; level < 2; ++level) {
                    const xkb_keysym_t* syms = nullptr;
                    const int n = xkb_keymap_key_get_syms_by_level(km, kc, 0, level, &syms);
                    for (int i = 0; i < n; ++i)
                        if (syms[i] == want && kc >= 8) return std::make_pair(kc - 8, level == 1);
                }
            }
            return std::nullopt;
        };
        if (auto s = find(XKB_KEY_Shift_L)) shift = s->first;
        std::size_t i = 0;
        while (i < utf8.size()) {
            // One UTF-8 sequence at a time.
            const auto lead = static_cast<unsigned char>(utf8[i]);
            const std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
            if (i + len > utf8.size()) return false;
            std::uint32_t cp = len == 1 ? lead : lead & (0xFFu >> (len + 1));
            for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3Fu);
            i += len;
            const auto where = find(xkb_utf32_to_keysym(cp));
            if (!where || (where->second && !shift)) return false;
            if (where->second) keys.push_back({*shift, true});
            keys.push_back({where->first, true});
            keys.push_back({where->first, false});
            if (where->second) keys.push_back({*shift, false});
        }
    }
    return send(keys);
}

bool WaylandVirtualKeyboard::usesSeatKeymap() {
    std::lock_guard lock(mutex_);
    return impl_->fromSeat;
}

std::string WaylandVirtualKeyboard::keymapText() {
    std::lock_guard lock(mutex_);
    return impl_->keymapText;
}

}  // namespace fl::linux_port
