#pragma once

#include <nlohmann/json.hpp>

#include <string_view>

namespace fl::server {

// server/default_config.json as it was built in: {"monitoredApps": [...], "policies": [...]}, the form `config import`
// reads.
std::string_view defaultConfigText();

// The monitored applications a fresh server hands out: our fixture windows and the common chat
// apps, terminals, editors and browsers of Linux desktops, each with the group its policies know it
// by, and selectors in the accessibility vocabulary the Linux port reports (roles
// "AXTextField"/"AXTextArea"/"AXButton", AXTitle and AXDescription = accessible name and
// description, AXDOMClassList = the "class" attribute).
nlohmann::json defaultMonitoredApps();

// The policy a fresh server hands out, line by line per app group: secrets typed into terminals
// and editors are blocked (with the secure options when the command sends them somewhere), and in
// Slack, the other chat apps, browsers and every other monitored app ("Unknown") they get the
// secure options.
nlohmann::json defaultGroupPolicies();

}  // namespace fl::server
