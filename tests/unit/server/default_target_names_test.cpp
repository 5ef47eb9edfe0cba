#include "accessibility/application_group.h"
#include "accessibility/linux_app_names.h"
#include "accessibility/unicode_text.h"
#include "server/default_config.h"

#include <gtest/gtest.h>

#include <map>

namespace fl::server {
namespace {

// The agent looks an application up by the window class the desktop reports; a default target
// spelled otherwise would never match.
TEST(DefaultConfig, EveryApplicationTheAgentNamesOnLinuxHasAnEnabledDefaultTarget) {
    std::map<std::string, nlohmann::json> byName;
    for (const auto& app : defaultMonitoredApps()) {
        byName[normalizeAppName(app.at("processName").get<std::string>())] = app;
    }
    for (const auto& entry : linuxAppNames()) {
        SCOPED_TRACE(std::string(entry.reportedName));
        const auto found = byName.find(normalizeAppName(entry.reportedName));
        ASSERT_NE(found, byName.end());
        EXPECT_TRUE(found->second.at("isEnabled").get<bool>());
        EXPECT_FALSE(found->second.at("targets").empty());
        // The server's configuration names the group the agent's own table would give.
        EXPECT_EQ(found->second.value("group", ""), entry.group);
        EXPECT_EQ(applicationGroup(found->second.at("processName").get<std::string>()), entry.group);
    }
}

}  // namespace
}  // namespace fl::server
