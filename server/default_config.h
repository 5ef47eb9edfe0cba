#pragma once

#include <nlohmann/json.hpp>

#include <string_view>

namespace fl::server {

// server/default_config.json as it was built in: {"monitoredApps": [...]}, the form `config import`
// reads.
std::string_view defaultConfigText();

// The monitored applications a fresh server hands out: our fixture windows and the common chat
// apps, terminals, editors and browsers of Linux desktops, each with the group its policies know it
// by, and selectors in the accessibility vocabulary the Linux port reports (roles
// "AXTextField"/"AXTextArea"/"AXButton", AXTitle and AXDescription = accessible name and
// description, AXDOMClassList = the "class" attribute).
nlohmann::json defaultMonitoredApps();

}  // namespace fl::server
