#pragma once

// The agent's update feed: GET /ferrowline-updates/latest.json answers
// {"version": ..., "notes": ..., "url": ...}. An administrator publishes a release by writing that
// document to <data>/updates/latest.json; without one (or with one that lacks a string "version"
// and "url") the feed names the version of this server's own build, so agents of the same build
// hear that they are up to date, and the download address is `agentPackageUrl` (the agent package
// this server's administrator hosts) when one is set.

#include <filesystem>
#include <string>
#include <string_view>

namespace httplib {
class Server;
struct Request;
}  // namespace httplib

namespace fl::server {

inline constexpr std::string_view UPDATE_FEED_PATH = "/ferrowline-updates/latest.json";

std::string updateFeedDocument(const std::filesystem::path& dataDir, const std::string& publicBase,
                               std::string_view builtVersion, const std::string& agentPackageUrl = {});

void installUpdateFeed(httplib::Server& server, std::filesystem::path dataDir, std::string publicBase,
                       std::string agentPackageUrl = {});

}  // namespace fl::server
