// ferrowline-scan's behaviour in process: output lines, masking, folders, exit statuses.

#include "engine/scan/scan_command.h"
#include "test_detector.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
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
    // Kept and counted in characters, never half of one.
    EXPECT_EQ(maskSecret("ab\xE2\x82\xAC" "1234567890abcdefXYZ", detect::Label::apiKey), "ab\xE2\x82\xAC" "1**** (22 chars)");
    EXPECT_EQ(maskSecret("\xF0\x9F\x94\x91\xF0\x9F\x94\x91\xF0\x9F\x94\x91", detect::Label::apiKey), "**** (3 chars)");
    EXPECT_EQ(maskSecret("Vx9#mQ2!pLr7", detect::Label::password), "********");
}

TEST_F(ScanCommandTest, reportsFileLineColumnDetectorAndLabelAcrossAFolder) {
    write("app/config.env", "LOG=debug\nGITHUB_TOKEN=" + TOKEN + "\n");
    write("app/clean.txt", "nothing here\n");
    write("app/deep/notes.md", "caf\xC3\xA9 password is Vx9#mQ2!pLr7\n");
    write(".git/config", "token " + TOKEN + "\n");               // metadata is skipped
    write("app/blob.bin", std::string("\0\0", 2) + TOKEN);       // text around NUL bytes is scanned
    EXPECT_EQ(run({root_.string()}), EXIT_FOUND);
    const std::string out = out_.str();
    EXPECT_NE(out.find((root_ / "app/config.env").string() + ":2:14: github_token API_KEY ghp_**** (40 chars)\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find((root_ / "app/deep/notes.md").string() + ":1:18: password_in_prose PASSWORD ********\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find(".git"), std::string::npos) << out;
    EXPECT_NE(out.find((root_ / "app/blob.bin").string() + ":1:3: github_token"), std::string::npos) << out;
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

TEST_F(ScanCommandTest, jsonStaysValidWithMultiByteSecretsAndNamesThatAreNotUtf8) {
    EXPECT_EQ(run({"--json"}, "api_key = \"ab\xE2\x82\xAC" "1839402756abcdefXYZ\"\n"), EXIT_FOUND);
    auto json = nlohmann::json::parse(out_.str());
    ASSERT_EQ(json["findings"].size(), 1u) << out_.str();
    EXPECT_EQ(json["findings"][0]["masked"], "ab\xE2\x82\xAC" "1**** (22 chars)");

    write("caf\xE9.env", "GITHUB_TOKEN=" + TOKEN + "\n");
    EXPECT_EQ(run({"--json", root_.string()}), EXIT_FOUND);
    json = nlohmann::json::parse(out_.str());
    ASSERT_EQ(json["findings"].size(), 1u) << out_.str();
    EXPECT_EQ(json["findings"][0]["line"], 1);
}

TEST_F(ScanCommandTest, decodesUtf16AndCountsLinesEndedByCrAlone) {
    const std::string text = "first\r\nsecond\rtoken: " + TOKEN + "\r";
    std::string le = "\xFF\xFE", be = "\xFE\xFF";
    for (char c : text) {
        le += c;
        le += '\0';
        be += '\0';
        be += c;
    }
    write("le.txt", le);
    write("be.txt", be);
    write("cr.txt", text);
    write("bom.txt", "\xEF\xBB\xBF" + text);
    for (const char* name : {"le.txt", "be.txt", "cr.txt", "bom.txt"}) {
        EXPECT_EQ(run({(root_ / name).string()}), EXIT_FOUND) << name;
        EXPECT_EQ(out_.str(), (root_ / name).string() + ":3:8: github_token API_KEY ghp_**** (40 chars)\n") << name;
    }
}

TEST_F(ScanCommandTest, reportsASymbolicLinkLoopAsSuch) {
    fs::create_symlink(root_ / "b", root_ / "a");
    fs::create_symlink(root_ / "a", root_ / "b");
    EXPECT_EQ(run({(root_ / "a").string()}), EXIT_ERROR);
    EXPECT_NE(err_.str().find(std::error_code(ELOOP, std::generic_category()).message()), std::string::npos) << err_.str();
    EXPECT_EQ(err_.str().find("no such file"), std::string::npos) << err_.str();
}

// 65 MiB in 16 MiB windows: secrets at the start, straddling a window's edge, just after it, and at
// the end are each reported once, on their own line.
TEST_F(ScanCommandTest, streamsALargeFileInOverlappingWindows) {
    const std::string filler = "lorem ipsum dolor sit amet, consectetur\n";  // 40 bytes
    const std::size_t window = 16u << 20;
    std::string content;
    content.reserve((65u << 20) + 4096);
    std::vector<std::size_t> expectedLines;
    auto token = [&](std::size_t at) {
        while (content.size() + filler.size() <= at) content += filler;
        content.append(at - content.size(), 'x');
        content += " " + TOKEN + "\n";
        expectedLines.push_back(static_cast<std::size_t>(std::count(content.begin(), content.end(), '\n')));
    };
    token(0);
    token(window - 20);
    token(window + 64);
    token(3 * window - 1);
    while (content.size() < (65u << 20)) content += filler;
    token(content.size() + 10);
    write("big.log", content);
    EXPECT_EQ(run({"--json", (root_ / "big.log").string()}), EXIT_FOUND);
    const auto json = nlohmann::json::parse(out_.str());
    std::vector<std::size_t> lines;
    for (const auto& f : json["findings"]) lines.push_back(f["line"].get<std::size_t>());
    EXPECT_EQ(lines, expectedLines);
}

}  // namespace
}  // namespace fl::scan
