#pragma once

#include "ports/ax_error.h"

#include <string>
#include <string_view>
#include <vector>

namespace fl::linux_port {

// The AX role for an AT-SPI role name ("push button", "text"...). A direct child of an
// application is its window whatever it calls itself; text that is not single-line is an area.
std::string axRoleForAtspiRole(std::string_view atspiRole, bool multiLine, bool topLevel);

// AXDOMClassList from the "class" object attribute (whitespace separated).
std::vector<std::string> domClassList(std::string_view classAttribute);

// The AX error for a failed AT-SPI call, from the D-Bus error text libatspi passes on.
AxError axErrorForAtspiMessage(std::string_view message);

}  // namespace fl::linux_port
