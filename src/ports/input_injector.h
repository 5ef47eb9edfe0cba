#pragma once

#include "ports/input_event.h"

#include <cstdint>

namespace fl {

// Synthetic input posted straight to one process. Posted events never come back through the
// input tap; `userData` travels with them so that the receiving side can tell them apart.
struct SyntheticKeyEvent {
    KeyCode keyCode = 0;
    bool keyDown = true;
    ModifierFlags flags = 0;
    std::int64_t userData = 0;
    friend bool operator==(const SyntheticKeyEvent&, const SyntheticKeyEvent&) = default;
};

struct SyntheticMouseEvent {
    InputEventType type = InputEventType::leftMouseDown;  // leftMouseDown or leftMouseUp
    Point location{};
    std::int64_t userData = 0;
    friend bool operator==(const SyntheticMouseEvent&, const SyntheticMouseEvent&) = default;
};

class InputInjector {
public:
    virtual ~InputInjector() = default;

    // False when the event could not be created or delivered.
    virtual bool postKeyEvent(Pid pid, const SyntheticKeyEvent& event) = 0;
    virtual bool postMouseEvent(Pid pid, const SyntheticMouseEvent& event) = 0;
    // A press and its release. Ports that can should hand both to the system at once: a release
    // left waiting (a busy machine can hold the posting thread that long) keeps the key down, and
    // a press of that key meanwhile, the user's next one, is dropped.
    virtual bool postKeyStroke(Pid pid, KeyCode keyCode, ModifierFlags flags, std::int64_t userData) {
        if (!postKeyEvent(pid, SyntheticKeyEvent{keyCode, true, flags, userData})) return false;
        return postKeyEvent(pid, SyntheticKeyEvent{keyCode, false, flags, userData});
    }
    // Whether the key is held down on the keyboard right now (by the user or by anyone else).
    // A press posted while the key is down does not reach the application, so callers wait.
    virtual bool isKeyDown(KeyCode keyCode) {
        (void)keyCode;
        return false;
    }
};

}  // namespace fl
