/*
 * Builds the JSON body of the agent update feed and registers the GET handler that serves it. The
 * handler reads the published release file anew on every request, so a newly written file takes
 * effect on the next poll without a restart. When no usable file exists, the body falls back to
 * this build's version and a download address derived from the server's settings.
 */
#include "server/update_feed.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

namespace fl::server {

std::string updateFeedDocument(const std::filesystem::path& dataDir, const std::string& publicBase,
                               std::string_view builtVersion, const std::string& agentPackageUrl) {
    // Without a data folder (everything in a database server) there is no published release.
    std::ifstream in;
    if (!dataDir.empty()) in.open(dataDir / "updates" / "latest.json", std::ios::binary);
    if (in.is_open() && in) {
        std::stringstream text;
        text << in.rdbuf();
        // Parsing with exceptions off yields a discarded value on malformed text; that value is
        // not an object, so a broken file falls through to the fallback below instead of failing
        // the request.
        const auto doc = nlohmann::json::parse(text.str(), nullptr, false);
        if (doc.is_object() && doc.contains("version") && doc["version"].is_string() && doc.contains("url") &&
            doc["url"].is_string()) {
            // Only version, url and notes are copied out; any other keys in the published document
            // are dropped, and notes stays empty unless the file gives it as a string.
            nlohmann::json out = {{"version", doc["version"]}, {"url", doc["url"]}, {"notes", ""}};
            if (doc.contains("notes") && doc["notes"].is_string()) out["notes"] = doc["notes"];
            return out.dump();
        }
    }
    // With no package address set, a public base B yields B/ferrowline-updates/ as the download
    // address.
    const std::string url = agentPackageUrl.empty() ? publicBase + "/ferrowline-updates/" : agentPackageUrl;
    return nlohmann::json{{"version", builtVersion}, {"notes", ""}, {"url", url}}.dump();
}

void installUpdateFeed(httplib::Server& server, std::filesystem::path dataDir, std::string publicBase,
                       std::string agentPackageUrl) {
    server.Get(std::string(UPDATE_FEED_PATH), [dataDir = std::move(dataDir), publicBase = std::move(publicBase),
                                               agentPackageUrl = std::move(agentPackageUrl)](
                                                  const httplib::Request&, httplib::Response& res) {
        // The answer can change whenever the release file is rewritten, so caches are told not to
        // keep it.
        res.set_header("Cache-Control", "no-store");
        res.set_content(updateFeedDocument(dataDir, publicBase, FL_SERVER_VERSION, agentPackageUrl),
                        "application/json");
    });
}

}  // namespace fl::server
