#pragma once

#include "server/account_store.h"
#include "server/admin_store.h"
#include "server/connection_gate.h"
#include "server/login_throttle.h"
#include "server/share_store.h"
#include "server/storage.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace fl::server {

struct ServerOptions {
    std::filesystem::path dataDir;  // empty when everything lives in a database server
    StorageOptions storage;
    std::string listenHost = "127.0.0.1";
    int listenPort = 8080;
    std::optional<std::filesystem::path> tlsCert;
    std::optional<std::filesystem::path> tlsKey;
    std::string publicUrl;  // how agents reach us; derived from the listen address when empty
    std::string agentPackageUrl;  // where the update feed sends agents for this build's package
    TokenPolicy tokens;
    SharePolicy shares;
    ThrottlePolicy throttle;
    ConsolePolicy console;
    ConnectionLimits connections;  // its `threads` are the request threads
    bool accessLog = false;
    // With it the console publishes model versions; without it publishing stays on the command line.
    std::optional<std::filesystem::path> modelSigningKey;
};

// Parses "HOST:PORT" ("[::1]:PORT" for IPv6).
bool parseListen(std::string_view text, std::string& host, int& port);

// True for an address that listens on every interface (0.0.0.0, ::, or an empty host).
bool isWildcardHost(const std::string& host);

// The public URL as links are built from it (no trailing slash), or nullopt when it is not an
// http(s) address of a plain host with an optional path: links handed to agents and browsers are
// built from it, so nothing that could bend them (credentials, query, fragment, spaces) is taken.
std::optional<std::string> normalizePublicUrl(std::string_view url);

}  // namespace fl::server
