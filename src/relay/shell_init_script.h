#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace fl::relay {

// The socket's place under the user's runtime folder; nothing without one.
inline constexpr std::string_view SOCKET_FOLDER = "ferrowline";
inline constexpr std::string_view SOCKET_NAME = "submissions.sock";
std::optional<std::string> socketPathIn(const char* runtimeDirectory);

enum class HookShell { bash, zsh };
std::optional<HookShell> hookShellFromName(std::string_view name);

// The lines an interactive shell sources to have each command line checked by the running agent
// before it runs (`eval "$(ferrowline shell-init bash)"`). `client` is the absolute path of the
// small client that speaks to the agent's socket. When the socket is absent the hook only tests
// for it and starts no process.
std::string shellInitScript(HookShell shell, std::string_view client);

}  // namespace fl::relay
