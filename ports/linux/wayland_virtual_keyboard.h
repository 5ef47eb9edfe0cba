#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace fl::linux_port {

// One key of a sequence the virtual keyboard types: an evdev key code (an X key code minus 8)
// pressed or released.
struct VirtualKey {
    std::uint32_t evdevCode = 0;
    bool down = true;
    friend bool operator==(const VirtualKey&, const VirtualKey&) = default;
};

// A persistent virtual keyboard on a wlroots compositor (zwp_virtual_keyboard_v1). It types
// with the keymap the compositor gives the seat's keyboard (the user's layout), uploaded once
// and again only when the user's keymap changes: a virtual keyboard with a keymap of its own
// makes the compositor switch the focused client's keymap, and the client loses the first key
// after the switch. Every call runs on the caller's thread under one lock.
class WaylandVirtualKeyboard {
public:
    // Nothing when there is no Wayland display or the compositor offers no virtual keyboards;
    // `error` then says why.
    // `ownLayout` (an XKB layout name such as "de") makes a keyboard that keeps a layout of its
    // own instead of following the seat's: a second physical keyboard, as tests need one.
    static std::unique_ptr<WaylandVirtualKeyboard> connect(const char* displayName = nullptr,
                                                           std::string* error = nullptr,
                                                           const std::string& ownLayout = {});
    ~WaylandVirtualKeyboard();
    WaylandVirtualKeyboard(const WaylandVirtualKeyboard&) = delete;
    WaylandVirtualKeyboard& operator=(const WaylandVirtualKeyboard&) = delete;

    // Sends the keys in order and waits until the compositor has taken them. False when the
    // connection broke.
    bool send(const std::vector<VirtualKey>& keys);
    // Press and release of each key.
    bool tap(const std::vector<std::uint32_t>& evdevCodes);
    // Types text of characters the keymap has on its first two levels (Shift added as needed).
    // False when a character has no key or the connection broke.
    bool typeText(const std::string& utf8);
    // The evdev code of the key that gives `keysym` without modifiers in the current keymap.
    std::optional<std::uint32_t> codeForKeysym(std::uint32_t keysym);
    // Whether the keymap in use came from the compositor (the user's) rather than our default.
    bool usesSeatKeymap();
    // The keymap in use, as text (xkb format).
    std::string keymapText();

    struct Impl;

private:
    explicit WaylandVirtualKeyboard(std::unique_ptr<Impl> impl);
    std::mutex mutex_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace fl::linux_port
