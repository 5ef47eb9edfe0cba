// The compiled-pattern cache is used only when it is private to us and intact.

#include "engine/detect/catalogue.h"
#include "engine/detect/database_cache.h"
#include "engine/detect/detector_factory.h"
#include "engine/detect/pattern_database.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace fl::detect {
namespace {

namespace fs = std::filesystem;

class DatabaseCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/fl-engine-cache-XXXXXX";
        root_ = fs::path(::mkdtemp(pattern));
        dir_ = root_ / "Ferrowline" / "engine";
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path root_, dir_;
};

TEST_F(DatabaseCacheTest, storesPrivatelyAndLoadsTheSameBytes) {
    DatabaseCache cache(dir_);
    std::string problem;
    ASSERT_TRUE(cache.store(std::string(64, 'a'), "payload bytes", problem)) << problem;
    struct stat st {};
    ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(cache.file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(cache.load(std::string(64, 'a'), problem), "payload bytes");
    EXPECT_FALSE(cache.load(std::string(64, 'b'), problem)) << "another catalogue's database";
}

TEST_F(DatabaseCacheTest, refusesTamperedFilesAndSharedFolders) {
    DatabaseCache cache(dir_);
    std::string problem;
    ASSERT_TRUE(cache.store(std::string(64, 'a'), "payload bytes", problem));
    {
        std::fstream f(cache.file(), std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(-1, std::ios::end);
        f.put('X');
    }
    EXPECT_FALSE(cache.load(std::string(64, 'a'), problem));
    EXPECT_NE(problem.find("SHA-256"), std::string::npos) << problem;

    ASSERT_TRUE(cache.store(std::string(64, 'a'), "payload bytes", problem));
    ::chmod(dir_.c_str(), 0777);
    EXPECT_FALSE(cache.load(std::string(64, 'a'), problem)) << "a folder others can write is not trusted";
    ::chmod(dir_.c_str(), 0700);
    ::chmod(cache.file().c_str(), 0666);
    EXPECT_FALSE(cache.load(std::string(64, 'a'), problem)) << "a file others can write is not trusted";
}

TEST_F(DatabaseCacheTest, buildDetectorCompilesOnceThenLoadsTheVerifiedCopy) {
    std::string error;
    BuildReport first, second;
    auto compiled = buildDetector(dir_, nullptr, error, &first);
    ASSERT_TRUE(compiled) << error;
    EXPECT_FALSE(first.fromCache);
    auto cached = buildDetector(dir_, nullptr, error, &second);
    ASSERT_TRUE(cached) << error;
    EXPECT_TRUE(second.fromCache) << second.cacheProblem;
    const std::string text = "token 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 here";
    ASSERT_EQ(cached->detect(text).size(), 1u);
    EXPECT_EQ(cached->detect(text)[0].entry->id, "github_token");

    // A corrupted cache falls back to compiling, and is rewritten.
    { std::ofstream(dir_ / "patterns.db", std::ios::trunc) << "garbage"; }
    ::chmod((dir_ / "patterns.db").c_str(), 0600);
    BuildReport third;
    ASSERT_TRUE(buildDetector(dir_, nullptr, error, &third));
    EXPECT_FALSE(third.fromCache);
    BuildReport fourth;
    ASSERT_TRUE(buildDetector(dir_, nullptr, error, &fourth));
    EXPECT_TRUE(fourth.fromCache);
}

// The database shipped with the package serves a first run without compiling, only when intact and
// when nobody but root or us can write it; the user's current cache still comes first.
TEST_F(DatabaseCacheTest, aShippedDatabaseServesWhenItIsIntactAndProtected) {
    const auto entries = detectorCatalogue();
    std::string error;
    const auto database = PatternDatabase::compile(entries, error);
    ASSERT_TRUE(database) << error;
    const fs::path shippedDir = root_ / "Resources";
    fs::create_directories(shippedDir);
    ::chmod(shippedDir.c_str(), 0755);
    const fs::path shipped = shippedDir / "patterns.db";
    auto ship = [&](const std::string& bytes, mode_t mode) {
        fs::remove(shipped);
        std::ofstream(shipped, std::ios::binary) << bytes;
        ::chmod(shipped.c_str(), mode);
    };
    const std::string good = DatabaseCache::encode(PatternDatabase::fingerprint(entries), database->serialize());
    std::string corrupted = good;
    corrupted.back() ^= 1;
    struct Case {
        const char* what;
        std::string bytes;
        mode_t mode;
        bool used;
    };
    const Case cases[] = {
        {"intact", good, 0644, true},
        {"writable by others", good, 0666, false},
        {"payload changed", corrupted, 0644, false},
        {"another catalogue's", DatabaseCache::encode(std::string(64, 'b'), database->serialize()), 0644, false},
    };
    for (const auto& c : cases) {
        ship(c.bytes, c.mode);
        BuildReport report;
        auto detector = buildDetector(std::nullopt, nullptr, error, &report, shipped);
        ASSERT_TRUE(detector) << c.what;
        EXPECT_EQ(report.fromShipped, c.used) << c.what;
        ASSERT_EQ(detector->detect("token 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").size(), 1u) << c.what;
    }
    ship(good, 0644);
    ::chmod(shippedDir.c_str(), 0777);
    BuildReport sharedFolder;
    ASSERT_TRUE(buildDetector(std::nullopt, nullptr, error, &sharedFolder, shipped));
    EXPECT_FALSE(sharedFolder.fromShipped) << "a folder anyone can write to";
    ::chmod(shippedDir.c_str(), 0755);

    BuildReport first, second;
    ASSERT_TRUE(buildDetector(dir_, nullptr, error, &first, shipped));
    EXPECT_TRUE(first.fromShipped);
    EXPECT_FALSE(fs::exists(dir_ / "patterns.db")) << "nothing compiled, nothing to cache";
    ASSERT_TRUE(DatabaseCache(dir_).store(PatternDatabase::fingerprint(entries), database->serialize(), error)) << error;
    ASSERT_TRUE(buildDetector(dir_, nullptr, error, &second, shipped));
    EXPECT_TRUE(second.fromCache);
    EXPECT_FALSE(second.fromShipped);
}

}  // namespace
}  // namespace fl::detect
