// ferrowline-scan's behaviour in process: output lines, masking, folders, exit statuses.

#include "engine/scan/scan_command.h"
#include "test_detector.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fl::scan {
namespace {

namespace fs = std::filesystem;

const std::string TOKEN = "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";

class ScanCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/fl-scan-XXXXXX";
        root_ = fs::path(::mkdtemp(pattern));
    }
    void TearDown() override { fs::remove_all(root_); }

    void write(const fs::path& relative, const std::string& content) {
        fs::create_directories((root_ / relative).parent_path());
        std::ofstream(root_ / relative, std::ios::binary) << content;
    }
    int run(std::vector<std::string> args, const std::string& input = "") {
        std::istringstream in(input);
        out_.str("");
        err_.str("");
        return runScan(args, detect::testing::sharedDetector(), in, out_, err_);
    }

    fs::path root_;
    std::ostringstream out_, err_;
};

TEST(ScanMask, keepsOnlyAFormatPrefixOfTokensAndNothingOfPasswords) {
    EXPECT_EQ(maskSecret(TOKEN, detect::Label::apiKey), "ghp_**** (40 chars)");
    EXPECT_EQ(maskSecret("short-token", detect::Label::apiKey), "**** (11 chars)");
    EXPECT_EQ(maskSecret("Vx9#mQ2!pLr7", detect::Label::password), "********");
}

TEST_F(ScanCommandTest, reportsFileLineColumnDetectorAndLabelAcrossAFolder) {
    write("app/config.env", "LOG=debug\nGITHUB_TOKEN=" + TOKEN + "\n");
    write("app/clean.txt", "nothing here\n");
    write("app/deep/notes.md", "caf\xC3\xA9 password is Vx9#mQ2!pLr7\n");
    write(".git/config", "token " + TOKEN + "\n");               // metadata is skipped
    write("app/blob.bin", std::string("\0\0", 2) + TOKEN);       // binary is skipped
    EXPECT_EQ(run({root_.string()}), EXIT_FOUND);
    const std::string out = out_.str();
    EXPECT_NE(out.find((root_ / "app/config.env").string() + ":2:14: github_token API_KEY ghp_**** (40 chars)\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find((root_ / "app/deep/notes.md").string() + ":1:18: password_in_prose PASSWORD ********\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find(".git"), std::string::npos) << out;
    EXPECT_EQ(out.find("blob.bin"), std::string::npos) << out;
    EXPECT_EQ(out.find(TOKEN), std::string::npos) << "secrets never printed";
    EXPECT_EQ(out.find("Vx9#"), std::string::npos) << "secrets never printed";
}

TEST_F(ScanCommandTest, readsStandardInputWithoutPathsOrWithDash) {
    EXPECT_EQ(run({}, "export TOKEN=" + TOKEN), EXIT_FOUND);
    EXPECT_EQ(out_.str(), "<stdin>:1:14: github_token API_KEY ghp_**** (40 chars)\n");
    EXPECT_EQ(run({"-"}, "just words"), EXIT_CLEAN);
    EXPECT_EQ(out_.str(), "");
}

TEST_F(ScanCommandTest, jsonOutputListsFindingsAndErrors) {
    write("a.txt", "k=" + TOKEN);
    EXPECT_EQ(run({"--json", (root_ / "a.txt").string(), (root_ / "missing").string()}), EXIT_ERROR);
    const auto json = nlohmann::json::parse(out_.str());
    ASSERT_EQ(json["findings"].size(), 1u);
    EXPECT_EQ(json["findings"][0]["detector"], "github_token");
    EXPECT_EQ(json["findings"][0]["line"], 1);
    EXPECT_EQ(json["findings"][0]["column"], 3);
    ASSERT_EQ(json["errors"].size(), 1u);
    EXPECT_EQ(json["errors"][0]["path"], (root_ / "missing").string());
}

TEST_F(ScanCommandTest, errorsWinOverCleanAndBadOptionsAreErrors) {
    write("clean.txt", "nothing");
    EXPECT_EQ(run({(root_ / "clean.txt").string()}), EXIT_CLEAN);
    EXPECT_EQ(run({(root_ / "nope").string()}), EXIT_ERROR);
    EXPECT_NE(err_.str().find("no such file"), std::string::npos);
    EXPECT_EQ(run({"--frobnicate"}), EXIT_ERROR);
}

}  // namespace
}  // namespace fl::scan
