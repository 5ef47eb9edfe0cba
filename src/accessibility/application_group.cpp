#include "accessibility/application_group.h"

#include <array>

namespace fl {

std::string applicationGroup(std::string_view processName) {
    if (processName.find("slack") != std::string_view::npos) return "slack";
    // Code editors count as terminals: their integrated terminal is where commands are typed.
    constexpr std::array<std::string_view, 5> terminals{"terminal", "iterm", "warp", "code", "cursor"};
    for (auto word : terminals) {
        if (processName.find(word) != std::string_view::npos) return "terminal";
    }
    return "Unknown";
}

}  // namespace fl
