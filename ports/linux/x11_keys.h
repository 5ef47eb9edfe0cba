#pragma once

#include "ports/input_event.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace fl::linux_port {

// X11 keysyms and modifier masks the port translates (values from the X protocol, kept here so
// the pure translation needs no X headers).
namespace keysym {
inline constexpr std::uint32_t RETURN = 0xff0d;
inline constexpr std::uint32_t KP_ENTER = 0xff8d;
inline constexpr std::uint32_t A_LOWER = 0x0061;
inline constexpr std::uint32_t SPACE = 0x0020;
inline constexpr std::uint32_t G_LOWER = 0x0067;
inline constexpr std::uint32_t V_LOWER = 0x0076;
inline constexpr std::uint32_t U_LOWER = 0x0075;
inline constexpr std::uint32_t SHIFT_L = 0xffe1;
inline constexpr std::uint32_t CONTROL_L = 0xffe3;
inline constexpr std::uint32_t CAPS_LOCK = 0xffe5;
inline constexpr std::uint32_t ALT_L = 0xffe9;
inline constexpr std::uint32_t SUPER_L = 0xffeb;
}  // namespace keysym

namespace xmask {
inline constexpr std::uint32_t SHIFT = 1u << 0;
inline constexpr std::uint32_t LOCK = 1u << 1;
inline constexpr std::uint32_t CONTROL = 1u << 2;
inline constexpr std::uint32_t MOD1 = 1u << 3;  // Alt
inline constexpr std::uint32_t MOD2 = 1u << 4;  // NumLock
inline constexpr std::uint32_t MOD4 = 1u << 6;  // Super
}  // namespace xmask

// The core's key code for a keysym; nothing for keys the core never names.
std::optional<KeyCode> virtualKeyForKeysym(std::uint32_t keysym);
// The keysym to synthesise for one of the core's key codes.
std::optional<std::uint32_t> keysymForVirtualKey(KeyCode key);

// X modifier state -> the core's flag bits. Super is Command, Alt is Option; NumLock carries
// no flag (it is a lock state, not a modifier the user holds). Keypad keys add NUMERIC_PAD.
ModifierFlags flagsForModifierState(std::uint32_t state, bool keypadKey);
// The modifier keys (keysyms) to hold down around a synthetic key for these flags, in press order.
std::vector<std::uint32_t> modifierKeysymsForFlags(ModifierFlags flags);
// The same for one key: Command+V, the core's paste, is Ctrl+Shift+V here, the paste of Linux
// terminals (in a shell Ctrl+V quotes the next key, and Super+V pastes nowhere).
std::vector<std::uint32_t> modifierKeysymsForKey(KeyCode key, ModifierFlags flags);

// An exact modifier combination together with its Lock/NumLock variants, so a grab fires
// whatever the lock keys' state.
std::vector<std::uint32_t> withLockVariants(std::uint32_t modifiers);

// The shortcut's exact modifiers: Control + Alt + Super.
inline constexpr std::uint32_t SHORTCUT_MODIFIERS = xmask::CONTROL | xmask::MOD1 | xmask::MOD4;

}  // namespace fl::linux_port
