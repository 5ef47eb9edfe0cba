/*
 * Translates between X11 keysyms and masks and the core's key codes and modifier flags, using the
 * header's constants instead of X headers. Incoming events go keysym to key code and state mask to
 * flags. Synthetic keys go key code to keysym, plus the modifier keysyms to press around it. Grabs
 * take the extra lock masks from withLockVariants.
 */
#include "x11_keys.h"

namespace fl::linux_port {

// Two keysyms map to each of G, V and U; any keysym not listed yields nothing.
std::optional<KeyCode> virtualKeyForKeysym(std::uint32_t sym) {
    switch (sym) {
        case keysym::RETURN: return key_code::RETURN;
        case keysym::KP_ENTER: return key_code::KEYPAD_ENTER;
        case keysym::SPACE: return key_code::SPACE;
        case keysym::G_LOWER:
        case 0x0047: return key_code::G;
        case keysym::V_LOWER:
        case 0x0056: return key_code::V;
        case keysym::U_LOWER:
        case 0x0055: return key_code::U;
        default: return std::nullopt;
    }
}

std::optional<std::uint32_t> keysymForVirtualKey(KeyCode key) {
    switch (key) {
        case key_code::RETURN: return keysym::RETURN;
        case key_code::KEYPAD_ENTER: return keysym::KP_ENTER;
        case key_code::A: return keysym::A_LOWER;
        case key_code::SPACE: return keysym::SPACE;
        case key_code::G: return keysym::G_LOWER;
        case key_code::V: return keysym::V_LOWER;
        case key_code::U: return keysym::U_LOWER;
        default: return std::nullopt;
    }
}

// NumLock (MOD2) and every bit not tested are dropped: e.g. state SHIFT|MOD2 = 0x11 for a
// non-keypad key gives SHIFT alone.
ModifierFlags flagsForModifierState(std::uint32_t state, bool keypadKey) {
    ModifierFlags f = 0;
    if (state & xmask::SHIFT) f |= modifier_flag::SHIFT;
    if (state & xmask::LOCK) f |= modifier_flag::CAPS_LOCK;
    if (state & xmask::CONTROL) f |= modifier_flag::CONTROL;
    if (state & xmask::MOD1) f |= modifier_flag::OPTION;
    if (state & xmask::MOD4) f |= modifier_flag::COMMAND;
    if (keypadKey) f |= modifier_flag::NUMERIC_PAD;
    return f;
}

// The order is fixed as Control, Alt, Super, Shift whatever the flag bits; e.g. CONTROL|SHIFT
// gives Control_L then Shift_L.
std::vector<std::uint32_t> modifierKeysymsForFlags(ModifierFlags flags) {
    std::vector<std::uint32_t> keys;
    if (flags & modifier_flag::CONTROL) keys.push_back(keysym::CONTROL_L);
    if (flags & modifier_flag::OPTION) keys.push_back(keysym::ALT_L);
    if (flags & modifier_flag::COMMAND) keys.push_back(keysym::SUPER_L);
    if (flags & modifier_flag::SHIFT) keys.push_back(keysym::SHIFT_L);
    return keys;
}

std::vector<std::uint32_t> modifierKeysymsForKey(KeyCode key, ModifierFlags flags) {
    if (key == key_code::V && (flags & modifier_flag::COMMAND)) {
        // Shift is ORed in, so Command+V and Command+Shift+V both come out as Control_L, Shift_L.
        flags = (flags & ~modifier_flag::COMMAND) | modifier_flag::CONTROL | modifier_flag::SHIFT;
    }
    // Select all is Ctrl+A in every Linux toolkit.
    if (key == key_code::A && (flags & modifier_flag::COMMAND)) {
        flags = (flags & ~modifier_flag::COMMAND) | modifier_flag::CONTROL;
    }
    return modifierKeysymsForFlags(flags);
}

// Four masks: exact, with Lock, with MOD2, with both; for SHORTCUT_MODIFIERS (76) that is 76, 78,
// 92, 94.
std::vector<std::uint32_t> withLockVariants(std::uint32_t modifiers) {
    return {modifiers, modifiers | xmask::LOCK, modifiers | xmask::MOD2, modifiers | xmask::LOCK | xmask::MOD2};
}

}  // namespace fl::linux_port
