#include "diagnostics/local_logger.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

namespace fl {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const fs::path& p, const std::string& content) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
}

unsigned mode(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

class LocalLoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::path(::testing::TempDir()) / "local_logger_XXXXXX").string();
        root = fs::path(::mkdtemp(pattern.data()));
        logs = root / "Ferrowline" / "Logs";
    }
    void TearDown() override { fs::remove_all(root); }

    fs::path root;
    fs::path logs;
};

TEST_F(LocalLoggerTest, LinesCarryLocalTimestampLevelCategoryAndPidInCallOrder) {
    LocalLogger logger(logs);
    logger.log("read FAILED for key FerrowToken", LogLevel::error, "Keychain");
    logger.log("checking", LogLevel::debug, "ModelUpdate");
    logger.log("registered", LogLevel::info, "SMAppService");
    logger.log("first\nsecond", LogLevel::warn, "Relaunch");
    logger.flush();

    std::string pid = std::to_string(::getpid());
    std::string stamp = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}[+-]\d{4})";
    std::regex expected(stamp + R"( \[ERROR\] \[Keychain\] \(pid:)" + pid + R"(\) read FAILED for key FerrowToken\n)" +
                        stamp + R"( \[DEBUG\] \[ModelUpdate\] \(pid:)" + pid + R"(\) checking\n)" +
                        stamp + R"( \[INFO\] \[SMAppService\] \(pid:)" + pid + R"(\) registered\n)" +
                        // A line break in a message is written as it is.
                        stamp + R"( \[WARN\] \[Relaunch\] \(pid:)" + pid + R"(\) first\nsecond\n)");
    std::string content = readFile(logger.logFileURL());
    EXPECT_TRUE(std::regex_match(content, expected)) << content;
    EXPECT_EQ(logger.logFileURL(), logs / "ferrowline.log");
}

TEST_F(LocalLoggerTest, FoldersAreCreatedPrivateAtConstructionAndTheFilePrivateOnFirstLine) {
    // With no umask to lean on, the modes must come from the logger itself.
    mode_t previous = ::umask(0);
    LocalLogger logger(logs);
    EXPECT_TRUE(fs::is_directory(logs));
    EXPECT_FALSE(fs::exists(logger.logFileURL()));
    logger.log("hello", LogLevel::info, "Keychain");
    logger.flush();
    ::umask(previous);

    EXPECT_EQ(mode(logs), 0700u);
    EXPECT_EQ(mode(logs.parent_path()), 0700u);
    EXPECT_EQ(mode(logger.logFileURL()), 0600u);
    // Nothing left over from writing the new file aside.
    EXPECT_EQ(std::distance(fs::directory_iterator(logs), fs::directory_iterator()), 1);
}

TEST_F(LocalLoggerTest, AFullLogMovesToDotOneReplacingTheOlderOneAndTheNewFileHoldsOnlyTheNewLine) {
    struct Case {
        std::size_t size;
        bool rotates;
    };
    for (Case c : {Case{6'000'000, true}, Case{LocalLogger::maxFileSizeBytes, true},
                   Case{LocalLogger::maxFileSizeBytes - 1, false}}) {
        SCOPED_TRACE(c.size);
        fs::remove_all(logs);
        fs::create_directories(logs);
        std::string big(c.size, 'x');
        writeFile(logs / "ferrowline.log", big);
        writeFile(logs / "ferrowline.log.1", "older generation\n");

        LocalLogger logger(logs);
        logger.log("after rotation", LogLevel::info, "ModelUpdate");
        logger.flush();

        std::string current = readFile(logger.logFileURL());
        std::string rotated = readFile(logger.rotatedFileURL());
        if (c.rotates) {
            EXPECT_EQ(rotated.size(), c.size);
            EXPECT_EQ(rotated, big);
            EXPECT_TRUE(current.ends_with("[INFO] [ModelUpdate] (pid:" + std::to_string(::getpid()) +
                                          ") after rotation\n"))
                << current;
            EXPECT_EQ(std::count(current.begin(), current.end(), '\n'), 1);
        } else {
            EXPECT_EQ(rotated, "older generation\n");
            EXPECT_EQ(current.substr(0, big.size()), big);
            EXPECT_TRUE(current.ends_with(") after rotation\n"));
        }
        // Never more than two generations.
        EXPECT_EQ(std::distance(fs::directory_iterator(logs), fs::directory_iterator()), 2);
    }
}

TEST_F(LocalLoggerTest, DeletingTheFolderWhileRunningRecreatesFolderAndFileOnTheNextLine) {
    LocalLogger logger(logs);
    logger.log("before", LogLevel::info, "Keychain");
    logger.flush();
    ASSERT_TRUE(fs::exists(logger.logFileURL()));

    fs::remove_all(root / "Ferrowline");
    logger.log("after", LogLevel::warn, "Keychain");
    logger.flush();

    std::string content = readFile(logger.logFileURL());
    EXPECT_TRUE(content.ends_with("[WARN] [Keychain] (pid:" + std::to_string(::getpid()) + ") after\n")) << content;
    EXPECT_EQ(content.find("before"), std::string::npos);
    EXPECT_EQ(mode(logs), 0700u);
    EXPECT_EQ(mode(logger.logFileURL()), 0600u);
}

TEST_F(LocalLoggerTest, AFolderThatCannotBeCreatedIsReportedOnStandardErrorAndLinesAreDropped) {
    // A regular file where a parent folder should be.
    fs::create_directories(root);
    writeFile(root / "Ferrowline", "not a folder");

    ::testing::internal::CaptureStderr();
    LocalLogger logger(logs);
    logger.log("lost", LogLevel::error, "Keychain");
    logger.flush();
    std::string err = ::testing::internal::GetCapturedStderr();

    EXPECT_TRUE(err.starts_with("LocalLogger: failed to create log directory: ")) << err;
    EXPECT_TRUE(err.ends_with("\n"));
    EXPECT_FALSE(fs::exists(logs));
    EXPECT_EQ(readFile(root / "Ferrowline"), "not a folder");
}

TEST_F(LocalLoggerTest, ALogFileThatCannotBeAppendedToLosesItsLinesWithOneNoticeUntilItRecovers) {
    fs::create_directories(logs);
    fs::create_directory(logs / "ferrowline.log");  // exists, but open for writing fails
    LocalLogger logger(logs);

    ::testing::internal::CaptureStderr();
    logger.log("one", LogLevel::info, "Relaunch");
    logger.log("two", LogLevel::info, "Relaunch");
    logger.flush();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_TRUE(err.starts_with("LocalLogger: failed to append to ")) << err;

    fs::remove(logs / "ferrowline.log");
    logger.log("three", LogLevel::info, "Relaunch");
    logger.flush();
    std::string content = readFile(logger.logFileURL());
    EXPECT_TRUE(content.ends_with(") three\n")) << content;
    EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 1);
}

TEST_F(LocalLoggerTest, LinesLoggedJustBeforeDestructionAreStillWritten) {
    fs::path file;
    {
        LocalLogger logger(logs);
        file = logger.logFileURL();
        for (int i = 0; i < 50; ++i) logger.log("line " + std::to_string(i), LogLevel::debug, "ModelUpdate");
    }
    std::string content = readFile(file);
    EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 50);
    EXPECT_TRUE(content.ends_with(") line 49\n"));
}

}  // namespace
}  // namespace fl
