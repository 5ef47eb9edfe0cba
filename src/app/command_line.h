#pragma once

#include <optional>
#include <string>
#include <vector>

namespace fl {

// What one start of the program asks for. A second start hands the same request to the running
// instance, which treats it exactly as its own.
struct CommandLine {
    // --server URL: both backend addresses for this run.
    std::optional<std::string> server;
    // --sign-in: open the sign-in page.
    bool signIn = false;
    // Links to open (the sign-in link a browser hands over).
    std::vector<std::string> urls;
    // --replace: a relaunch; waits for the running instance to end and takes its place instead of
    // handing it the request.
    bool replace = false;
    // -h / --help.
    bool help = false;
    // --version: print the program's version and end.
    bool version = false;
    // Set when the arguments make no sense; nothing else is then used.
    std::optional<std::string> error;

    static CommandLine parse(const std::vector<std::string>& arguments);
    static constexpr std::string_view USAGE =
        "usage: ferrowline [--server URL] [--sign-in] [--version] [ferrowline://...]\n";

    // The request as forwarded between instances ({"signIn": bool, "urls": [...]}), and back.
    std::string forwarded() const;
    static std::optional<CommandLine> fromForwarded(const std::string& json);
};

}  // namespace fl
