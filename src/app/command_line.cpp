/*
 * Reads the program's arguments into a CommandLine and carries part of it between instances as
 * JSON.
 */
#include "app/command_line.h"

#include <nlohmann/json.hpp>

namespace fl {

// Scans left to right and returns at the first error, keeping the fields parsed so far. A later
// --server replaces an earlier one, and any argument not starting with a dash is kept as a URL.
CommandLine CommandLine::parse(const std::vector<std::string>& arguments) {
    CommandLine c;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& a = arguments[i];
        if (a == "--server") {
            if (i + 1 >= arguments.size()) {
                c.error = "--server needs a URL";
                return c;
            }
            const std::string& url = arguments[++i];
            if (!(url.starts_with("http://") || url.starts_with("https://")) || url.find_first_of(" \t\r\n") != std::string::npos) {
                c.error = "--server needs an http:// or https:// URL, not \"" + url + "\"";
                return c;
            }
            // Only one trailing slash is removed.
            c.server = url.ends_with('/') ? url.substr(0, url.size() - 1) : url;
        } else if (a.starts_with("--server=")) {
            // Nine is the length of --server=. The value goes through the same checks, so
            // --server= with nothing after it is rejected.
            CommandLine inner = parse({"--server", a.substr(9)});
            if (inner.error) return inner;
            c.server = inner.server;
        } else if (a == "--sign-in") {
            c.signIn = true;
        } else if (a == "--replace") {
            c.replace = true;
        } else if (a == "-h" || a == "--help") {
            c.help = true;
        } else if (a == "--version") {
            c.version = true;
        } else if (a.starts_with("-")) {
            c.error = "unknown option " + a;
            return c;
        } else {
            c.urls.push_back(a);
        }
    }
    return c;
}

// Only signIn and urls are forwarded; server, replace, help and version stay with this instance.
std::string CommandLine::forwarded() const { return nlohmann::json{{"signIn", signIn}, {"urls", urls}}.dump(); }

std::optional<CommandLine> CommandLine::fromForwarded(const std::string& json) {
    const auto doc = nlohmann::json::parse(json, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    CommandLine c;
    // Missing or wrongly typed fields keep their defaults, and URL entries that are not strings
    // are skipped.
    if (auto s = doc.find("signIn"); s != doc.end() && s->is_boolean()) c.signIn = s->get<bool>();
    if (auto u = doc.find("urls"); u != doc.end() && u->is_array()) {
        for (const auto& url : *u)
            if (url.is_string()) c.urls.push_back(url.get<std::string>());
    }
    return c;
}

}  // namespace fl
