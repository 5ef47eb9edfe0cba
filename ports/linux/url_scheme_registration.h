#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace fl::linux_port {

// Makes `executable` the handler of `scheme` links for this user, the freedesktop way: a desktop
// entry "<name>.desktop" in `dataHome`/applications and the default in `configHome`/mimeapps.list
// (other lines of that file are kept). Rewrites only what differs, so it is cheap at every start.
// Nothing on success, else what failed.
std::optional<std::string> registerUrlScheme(const std::filesystem::path& dataHome, const std::filesystem::path& configHome,
                                             const std::string& name, const std::string& scheme,
                                             const std::filesystem::path& executable);

// True when `executable` is installed under /usr, by a package whose own desktop entry handles the
// scheme: a per-user entry would only shadow it (and outlive the package).
bool systemProvidesUrlHandler(const std::filesystem::path& executable);

// mimeapps.list text with `key`=`value` set in the [Default Applications] group (added when absent).
std::string withDefaultApplication(const std::string& mimeapps, const std::string& key, const std::string& value);

}  // namespace fl::linux_port
