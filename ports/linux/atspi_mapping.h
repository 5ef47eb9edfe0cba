#pragma once

#include "ports/ax_error.h"

#include <string>
#include <string_view>
#include <vector>

namespace fl::linux_port {

// Where an element stands in editable web content: `host` is the element that carries the editing
// (a contenteditable root: the field the user types into), `inner` a block inside it.
enum class Editing { none, host, inner };

// The AX role for an AT-SPI role name ("push button", "text"...). A direct child of an
// application is its window whatever it calls itself; text that is not single-line is an area.
// Browsers report a contenteditable root as a section (or paragraph): it is a text field all the
// same, while its own blocks and a page's plain paragraphs are not.
std::string axRoleForAtspiRole(std::string_view atspiRole, bool multiLine, bool topLevel,
                               Editing editing = Editing::none);

// Whether an AT-SPI role names a container that a contenteditable root can be reported as.
bool isEditableContainerRole(std::string_view atspiRole);

// AXDOMClassList from the "class" object attribute (whitespace separated).
std::vector<std::string> domClassList(std::string_view classAttribute);

// The AX error for a failed AT-SPI call, from the D-Bus error text libatspi passes on.
AxError axErrorForAtspiMessage(std::string_view message);

}  // namespace fl::linux_port
