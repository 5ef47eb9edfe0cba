#include "server/update_feed.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <fstream>

#include <unistd.h>

namespace fl::server {
namespace {

namespace fs = std::filesystem;

TEST(UpdateFeed, APublishedReleaseElseThisBuildsVersion) {
    const fs::path data = fs::temp_directory_path() / ("fl-feed-" + std::to_string(::getpid()));
    fs::remove_all(data);
    auto feed = [&] { return nlohmann::json::parse(updateFeedDocument(data, "http://127.0.0.1:8787", "0.1.0")); };

    EXPECT_EQ(feed(), (nlohmann::json{{"version", "0.1.0"}, {"notes", ""}, {"url", "http://127.0.0.1:8787/ferrowline-updates/"}}));
    // The administrator's agent package, when the server was told where it is.
    EXPECT_EQ(nlohmann::json::parse(updateFeedDocument(data, "http://127.0.0.1:8787", "0.1.0", "https://dl/ferrowline.deb"))["url"],
              "https://dl/ferrowline.deb");

    fs::create_directories(data / "updates");
    std::ofstream(data / "updates" / "latest.json") << R"({"version": "0.2.0", "notes": "Faster.", "url": "https://dl/x", "extra": 1})";
    EXPECT_EQ(feed(), (nlohmann::json{{"version", "0.2.0"}, {"notes", "Faster."}, {"url", "https://dl/x"}}));

    // A document without a usable version or address is not served.
    std::ofstream(data / "updates" / "latest.json", std::ios::trunc) << R"({"version": 2, "url": "https://dl/x"})";
    EXPECT_EQ(feed()["version"], "0.1.0");
    fs::remove_all(data);
}

}  // namespace
}  // namespace fl::server
