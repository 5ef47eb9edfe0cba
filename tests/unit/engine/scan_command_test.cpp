// ferrowline-scan's behaviour in process: output lines, masking, folders, exit statuses.

#include "engine/scan/scan_command.h"
#include "engine/detect/text_offsets.h"
#include "runtime/bytes.h"
#include "test_detector.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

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
    EXPECT_EQ(run({root_.string()}), EXIT_FOUND);
    const std::string out = out_.str();
    EXPECT_NE(out.find((root_ / "app/config.env").string() + ":2:14: github_token API_KEY ghp_**** (40 chars)\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find((root_ / "app/deep/notes.md").string() + ":1:18: password_in_prose PASSWORD ********\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find(".git"), std::string::npos) << out;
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

// A mark is trusted only when the rest reads as that encoding; otherwise the bytes are UTF-8 (with
// U+FFFD for what is not), as for a file without a mark.
TEST_F(ScanCommandTest, trustsAUtf16MarkOnlyWhenTheRestReadsAsUtf16Text) {
    const std::string secret = "DB_PASSWORD=Zq7x!Kp9Lm2wQv\n";
    auto utf16le = [](const std::string& ascii) {
        std::string out = "\xFF\xFE";
        for (char c : ascii) out += std::string{c, '\0'};
        return out;
    };
    struct Case {
        const char* name;
        std::string content;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        // ASCII behind the mark: as UTF-16 it makes CJK-range characters only.
        {"ascii after FF FE", "\xFF\xFE\xC0\x80 abc\n" + secret, {}},
        {"ascii after FE FF", "\xFE\xFF" "ab\n" + secret, {}},
        // UTF-16 with a lone surrogate, or an odd byte at the end, is not UTF-16; read as UTF-8 its
        // NUL bytes make it binary, so these ask for binary data.
        {"lone surrogate", utf16le("x = 1\n") + std::string("\x00\xD8", 2) + std::string("\n\0", 2) + "\n" + secret, {"--binary"}},
        {"odd length", utf16le("x\n") + secret, {"--binary"}},
    };
    for (const auto& [name, content, args] : cases) {
        EXPECT_EQ(run(args, content), EXIT_FOUND) << name << ": " << out_.str();
        EXPECT_NE(out_.str().find("PASSWORD ********"), std::string::npos) << name << ": " << out_.str();
    }
    // Real UTF-16 still decodes.
    EXPECT_EQ(run({}, utf16le("x\n" + secret)), EXIT_FOUND);
    EXPECT_EQ(out_.str(), "<stdin>:2:13: password_assignment PASSWORD ********\n");
}

TEST_F(ScanCommandTest, reportsFindingsInBinaryDataOnlyWhenAsked) {
    const std::pair<const char*, std::string> binary[] = {
        {"control bytes around a password", "pw:2\xE5R\xA0\x1D~\xB7\xC2\xD1\x07\n"},
        {"NUL bytes before a token", std::string("\0\0", 2) + "k=" + TOKEN},
        {"UTF-16 text with NUL characters", std::string("\xFF\xFE" "k\0=\0\0\0", 8) + [] {
             std::string s;
             for (char c : TOKEN) s += std::string{c, '\0'};
             return s;
         }()},
    };
    for (const auto& [name, content] : binary) {
        EXPECT_EQ(run({}, content), EXIT_CLEAN) << name << ": " << out_.str();
        EXPECT_EQ(out_.str(), "") << name;
        EXPECT_EQ(run({"--binary"}, content), EXIT_FOUND) << name;
    }
    // Text with the controls text carries (tabs, form feeds, colour escapes) is still text.
    EXPECT_EQ(run({}, "\x1B[1mlogin\x1B[0m\tok\f\nk=" + TOKEN + "\r\n"), EXIT_FOUND) << out_.str();
    // A file that turns binary after its first window is not reported beyond it.
    std::string tail(20u << 20, 'a');
    tail += "\n";
    tail += std::string(1000, '\0');
    tail += "k=" + TOKEN;
    write("tail.bin", tail);
    EXPECT_EQ(run({(root_ / "tail.bin").string()}), EXIT_CLEAN) << out_.str();
}

// Pipes, sockets and devices are never read: they block or never end.
TEST_F(ScanCommandTest, reportsAndSkipsWhatIsNotARegularFile) {
    ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = (root_ / "sock").string();
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    fs::create_symlink("/dev/zero", root_ / "zero-link");
    fs::create_symlink(root_ / "fifo", root_ / "fifo-link");
    write("real.env", "k=" + TOKEN + "\n");
    const std::pair<std::string, std::string> cases[] = {
        {(root_ / "fifo").string(), "named pipe"},
        {(root_ / "fifo-link").string(), "named pipe"},
        {socketPath, "socket"},
        {"/dev/zero", "character device"},
        {(root_ / "zero-link").string(), "character device"},
    };
    for (const auto& [path, kind] : cases) {
        EXPECT_EQ(run({path, (root_ / "real.env").string()}), EXIT_ERROR) << path;
        EXPECT_NE(err_.str().find(path + ": a " + kind + ", not a regular file; skipped"), std::string::npos) << err_.str();
        EXPECT_NE(out_.str().find("real.env:1:3: github_token"), std::string::npos) << "the other files are scanned";
    }
    // Inside a folder they are passed over like links.
    write("dir/a.env", "k=" + TOKEN + "\n");
    ASSERT_EQ(::mkfifo((root_ / "dir/fifo").c_str(), 0600), 0);
    EXPECT_EQ(run({(root_ / "dir").string()}), EXIT_FOUND) << err_.str();
    ::close(sock);
}

// Failed writes lose findings: they are an error, never "found" or "clean".
TEST_F(ScanCommandTest, aReportThatCannotBeWrittenIsAnError) {
    struct Full : std::streambuf {
        int overflow(int) override { return traits_type::eof(); }
        std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
    } full;
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{"--json"}}) {
        for (const std::string& input : {"k=" + TOKEN, std::string("nothing")}) {
            std::ostream out(&full);
            std::istringstream in(input);
            std::ostringstream err;
            // A clean plain scan has nothing to write, so nothing to lose.
            const bool writes = !args.empty() || input != "nothing";
            EXPECT_EQ(runScan(args, detect::testing::sharedDetector(), in, out, err), writes ? EXIT_ERROR : EXIT_CLEAN) << input;
            EXPECT_EQ(err.str().find("cannot write the report") != std::string::npos, writes) << err.str();
        }
    }
}

TEST_F(ScanCommandTest, namesAreEscapedInPlainOutputAndKeptExactInJson) {
    const std::pair<std::string, std::string> names[] = {
        {"two\nlines.env", "two\\nlines.env"},
        {"fake.txt:99:1: x.txt", "fake.txt:99:1:\\ x.txt"},
        {"back\\slash\ttab.env", "back\\\\slash\\ttab.env"},
        {"caf\xE9.env", "caf\\351.env"},
        {"caf\xC3\xA9.env", "caf\xC3\xA9.env"},
        {"bell\x07" "ctl\x01\xC2\x85.env", "bell\\actl\\001\\302\\205.env"},
    };
    for (const auto& [name, escaped] : names) {
        fs::remove_all(root_ / "d");
        write(fs::path("d") / name, "k=" + TOKEN + "\n");
        EXPECT_EQ(run({(root_ / "d").string()}), EXIT_FOUND);
        EXPECT_EQ(out_.str(), (root_ / "d").string() + "/" + escaped + ":1:3: github_token API_KEY ghp_**** (40 chars)\n");

        EXPECT_EQ(run({"--json", (root_ / "d").string()}), EXIT_FOUND);
        const auto json = nlohmann::json::parse(out_.str());
        ASSERT_EQ(json["findings"].size(), 1u);
        const auto& finding = json["findings"][0];
        const std::string full = (root_ / "d" / name).string();
        if (detect::isValidUtf8(name)) {
            EXPECT_EQ(finding["path"], full);
            EXPECT_FALSE(finding.contains("path_base64"));
        } else {
            const auto bytes = base64Decode(finding["path_base64"].get<std::string>());
            ASSERT_TRUE(bytes.has_value());
            EXPECT_EQ(std::string(bytes->begin(), bytes->end()), full);
        }
    }
}

// Files are scanned in parallel; the report keeps the order of the walk.
TEST_F(ScanCommandTest, reportsFilesInOrderWhateverFinishesFirst) {
    std::string expected;
    for (int i = 0; i < 40; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "f%02d.env", i);
        // Some files are much larger, so later ones finish first.
        write(name, (i % 7 == 0 ? std::string(4u << 20, '\n') : std::string()) + "k=" + TOKEN + "\n");
        expected += (root_ / name).string() + ":" + (i % 7 == 0 ? "4194305" : "1") + ":3: github_token API_KEY ghp_**** (40 chars)\n";
    }
    EXPECT_EQ(run({root_.string()}), EXIT_FOUND);
    EXPECT_EQ(out_.str(), expected);
}

}  // namespace
}  // namespace fl::scan
