#pragma once

#include "ports/geometry.h"
#include "ports/process_id.h"

#include <cstdint>

namespace fl {

// The core speaks one keyboard vocabulary everywhere: these virtual key codes and modifier bits.
// A port translates its own key codes and modifier masks to and from them.
using KeyCode = std::uint16_t;
using ModifierFlags = std::uint64_t;

namespace key_code {
inline constexpr KeyCode A = 0;
inline constexpr KeyCode G = 5;
inline constexpr KeyCode V = 9;
inline constexpr KeyCode U = 32;
inline constexpr KeyCode RETURN = 36;
inline constexpr KeyCode SPACE = 49;
inline constexpr KeyCode KEYPAD_ENTER = 76;
}  // namespace key_code

namespace modifier_flag {
inline constexpr ModifierFlags CAPS_LOCK = 0x10000;
inline constexpr ModifierFlags SHIFT = 0x20000;
inline constexpr ModifierFlags CONTROL = 0x40000;
inline constexpr ModifierFlags OPTION = 0x80000;
inline constexpr ModifierFlags COMMAND = 0x100000;
inline constexpr ModifierFlags NUMERIC_PAD = 0x200000;
inline constexpr ModifierFlags HELP = 0x400000;
inline constexpr ModifierFlags FUNCTION = 0x800000;
}  // namespace modifier_flag

// Event types with the numbers the core compares against, including the two notices a tap
// receives when the system switches it off.
enum class InputEventType : std::uint32_t {
    leftMouseDown = 1,
    leftMouseUp = 2,
    rightMouseDown = 3,
    rightMouseUp = 4,
    mouseMoved = 5,
    keyDown = 10,
    keyUp = 11,
    flagsChanged = 12,
    tapDisabledByTimeout = 0xFFFFFFFE,
    tapDisabledByUserInput = 0xFFFFFFFF,
};

// A set of event types, one bit per type number (keyDown and leftMouseDown give 0x402).
using InputEventMask = std::uint64_t;
constexpr InputEventMask eventMaskBit(InputEventType t) {
    return InputEventMask{1} << (static_cast<std::uint32_t>(t) & 63u);
}

// One event as the tap sees it. `userData` is 0 for genuine input; synthetic events carry the
// value they were posted with. `location` is (0, 0) for keyboard events and tap notices.
struct InputEvent {
    InputEventType type = InputEventType::keyDown;
    KeyCode keyCode = 0;
    ModifierFlags flags = 0;
    std::int64_t userData = 0;
    Pid targetPid = 0;
    Point location{};

    bool isTapDisabledNotice() const {
        return type == InputEventType::tapDisabledByTimeout || type == InputEventType::tapDisabledByUserInput;
    }
    friend bool operator==(const InputEvent&, const InputEvent&) = default;
};

}  // namespace fl
