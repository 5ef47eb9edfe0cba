#include "accessibility/application_group.h"

#include "accessibility/linux_app_names.h"
#include "accessibility/target_model.h"
#include "accessibility/unicode_text.h"

#include <array>

namespace fl {

std::string applicationGroup(std::string_view processName) {
    if (auto group = linuxAppGroup(processName)) return std::string(*group);
    // Names outside the table (an administrator's own targets): words in the name decide.
    const std::string name = normalizeAppName(processName);
    if (name.find("slack") != std::string::npos) return "slack";
    // Code editors count as terminals: their integrated terminal is where commands are typed.
    constexpr std::array<std::string_view, 5> terminals{"terminal", "iterm", "warp", "code", "cursor"};
    for (auto word : terminals) {
        if (name.find(word) != std::string::npos) return "terminal";
    }
    return "Unknown";
}

std::string applicationGroup(const MonitoredApp& app) {
    if (app.group) return *app.group;
    return applicationGroup(app.processName);
}

}  // namespace fl
