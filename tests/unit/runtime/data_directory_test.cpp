/*
 * Checks how resolveDataDirectory picks the per-user data folder from the XDG_DATA_HOME and HOME
 * values passed to it, so the tests need no real environment.
 */
#include "runtime/data_directory.h"

#include <gtest/gtest.h>

namespace fl {
namespace {

TEST(DataDirectory, XdgDataHomeWinsWhenAbsoluteElseHomeLocalShare) {
    struct Case {
        const char* xdg;
        const char* home;
        const char* expected;
    };
    // An absolute XDG_DATA_HOME gets the application folder appended directly. An unset, empty or
    // relative one falls back to .local/share under HOME.
    for (const Case& c : {
             Case{"/data/alice", "/home/alice", "/data/alice/Ferrowline"},
             Case{nullptr, "/home/alice", "/home/alice/.local/share/Ferrowline"},
             Case{"", "/home/alice", "/home/alice/.local/share/Ferrowline"},
             // A relative XDG_DATA_HOME is invalid and ignored.
             Case{"data", "/home/alice", "/home/alice/.local/share/Ferrowline"},
         }) {
        SCOPED_TRACE(std::string(c.xdg ? c.xdg : "(unset)"));
        auto dir = resolveDataDirectory(c.xdg, c.home);
        ASSERT_TRUE(dir.has_value());
        EXPECT_EQ(*dir, std::filesystem::path(c.expected));
    }
}

TEST(DataDirectory, WithoutHomeTheAccountsHomeFolderIsUsed) {
    // With both values null, the result still comes back absolute and ends in share followed by
    // the application folder.
    auto dir = resolveDataDirectory(nullptr, nullptr);
    ASSERT_TRUE(dir.has_value());
    EXPECT_TRUE(dir->is_absolute());
    EXPECT_EQ(dir->filename(), "Ferrowline");
    EXPECT_EQ(dir->parent_path().filename(), "share");
}

}  // namespace
}  // namespace fl
