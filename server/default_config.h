#pragma once

#include <nlohmann/json.hpp>

namespace fl::server {

// The monitored applications a fresh server hands out: our fixture windows and the common chat
// apps, terminals, editors and browsers of Linux desktops, with selectors in the accessibility
// vocabulary the Linux port reports (roles "AXTextField"/"AXTextArea"/"AXButton", AXTitle and
// AXDescription = accessible name and description, AXDOMClassList = the "class" attribute).
nlohmann::json defaultMonitoredApps();

}  // namespace fl::server
