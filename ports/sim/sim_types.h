#pragma once

#include "ports/geometry.h"
#include "ports/input_event.h"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace fl::sim {

// Identifies an application node, window or element of the virtual desktop. Never reused.
using SimNodeId = std::uint64_t;

// Stored attribute values. Element-valued attributes (AXChildren, AXWindow, AXFocusedUIElement...)
// are derived from the tree and never stored.
using SimValue = std::variant<std::string, bool, double, Point, Size, Rect, std::vector<std::string>>;

// What an app does with the input it receives.
enum class Behavior {
    none,
    // A message field: Return sends (records the message, clears the field), Shift+Return adds a
    // line break, typing and Command+V edit the value.
    chatField,
    // A Send button: pressing it (AXPress or a click) sends its field.
    sendButton,
    // A terminal buffer: history lines, then the prompt and the command line being edited.
    // Return runs the command, Control+U erases the command line, Command+V pastes.
    terminal,
};

struct ElementSpec {
    std::string role{};
    std::optional<std::string> title{};
    std::optional<std::string> description{};
    std::optional<std::string> value{};
    std::optional<std::string> roleDescription{};
    std::optional<std::string> identifier{};
    std::vector<std::string> domClassList{};
    Rect frame{};  // global top-left coordinates
    bool valueSettable = true;  // only for elements that have a value
    bool focusable = false;     // accepts the keyboard focus (text fields and areas always do)
    Behavior behavior = Behavior::none;
};

enum class InputSource { user, injected };

// One event as an application received it.
struct ReceivedEvent {
    InputEvent event{};
    InputSource source = InputSource::user;
    std::string text{};  // the characters a typed key produced, if any
};

struct AppSpec {
    std::string name{};  // localized name
    std::optional<std::string> bundleIdentifier{};
    std::optional<Pid> pid{};  // chosen by the desktop when absent
    std::optional<std::string> bundlePath{};
    std::optional<std::string> executablePath{};
    bool hasName = true;  // false: the app reports no localized name
};

}  // namespace fl::sim
