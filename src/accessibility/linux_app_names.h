#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace fl {

// How the Linux desktop names the applications we protect. The workspace reports an X11 window's
// class (WM_CLASS res_class), so that is the name the registry, the server's default targets and
// the policies all see. The registry keys it normalised and lower-cased, so case differences
// between releases ("Firefox" / "firefox") do not matter; distinct spellings each need a row.
struct LinuxAppName {
    std::string_view reportedName;  // the window class, as the workspace reports it
    std::string_view group;         // what policies compare with AppName
};

// Groups: "terminal" (terminals, and the editors whose integrated terminal runs commands),
// "slack", "chat" (other chat apps), "browser".
std::span<const LinuxAppName> linuxAppNames();

// The table's group for a name as the workspace or a target list spells it, in any case.
std::optional<std::string_view> linuxAppGroup(std::string_view name);

}  // namespace fl
