// ferrowline-scan as a real command on a folder and on standard input.

#include "engine_process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

namespace fl {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;

const std::string TOKEN = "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";
// Every run starts with an empty cache and so compiles the pattern database: about a second of CPU,
// which a machine shared by many builds stretches to ten and more. The waits end as soon as the
// command does.
constexpr auto RUN_DEADLINE = 60s;

// Patterns alone unless a test names a models folder, whatever this machine's user has installed.
std::vector<std::string> env(const testing::TempDir& dir, const std::string& models = "") {
    return {"FERROW_ENGINE_CACHE_DIR=" + dir.path() + "/cache",
            "FERROWLINE_MODELS_DIR=" + (models.empty() ? dir.path() + "/no-models" : models)};
}

TEST(FerrowlineScan, scansAFolderRecursivelyAndExitsOneOnFindings) {
    testing::TempDir dir;
    std::filesystem::create_directories(dir.path() + "/repo/src");
    std::ofstream(dir.path() + "/repo/src/app.py") << "import os\nclient = Client(token=\"" << TOKEN << "\")\n";
    std::ofstream(dir.path() + "/repo/README.md") << "Nothing secret here.\n";
    ChildProcess scan(FL_SCAN_COMMAND, {dir.path() + "/repo"}, env(dir));
    const std::string out = scan.readRest(RUN_DEADLINE);
    EXPECT_EQ(scan.wait(RUN_DEADLINE), 1);
    EXPECT_EQ(out, dir.path() + "/repo/src/app.py:2:24: github_token API_KEY ghp_**** (40 chars)\n");
}

TEST(FerrowlineScan, readsStandardInputAndExitsZeroWhenClean) {
    testing::TempDir dir;
    {
        ChildProcess scan(FL_SCAN_COMMAND, {}, env(dir));
        scan.writeStdin("mysql -u root -pQw7!zR2pX9 orders\n");
        scan.closeStdin();
        EXPECT_EQ(scan.readRest(RUN_DEADLINE), "<stdin>:1:17: mysql_password_flag PASSWORD ********\n");
        EXPECT_EQ(scan.wait(RUN_DEADLINE), 1);
    }
    {
        ChildProcess scan(FL_SCAN_COMMAND, {"--json"}, env(dir));
        scan.writeStdin("just a normal sentence\n");
        scan.closeStdin();
        EXPECT_NE(scan.readRest(RUN_DEADLINE).find("\"findings\": []"), std::string::npos);
        EXPECT_EQ(scan.wait(RUN_DEADLINE), 0);
    }
}

TEST(FerrowlineScan, exitsTwoOnAMissingPath) {
    testing::TempDir dir;
    ChildProcess scan(FL_SCAN_COMMAND, {dir.path() + "/absent"}, env(dir));
    EXPECT_EQ(scan.wait(RUN_DEADLINE), 2);
    EXPECT_NE(scan.stderrText().find("absent"), std::string::npos);
}

// A pipe or a device named on the command line ends the scan with an error at once: it never blocks
// on a pipe without a writer nor reads an endless device.
TEST(FerrowlineScan, refusesPipesAndDevicesWithoutReadingThem) {
    testing::TempDir dir;
    ASSERT_EQ(::mkfifo((dir.path() + "/fifo").c_str(), 0600), 0);
    std::filesystem::create_symlink("/dev/zero", dir.path() + "/zero");
    for (const std::string& path : {dir.path() + "/fifo", dir.path() + "/zero", std::string("/dev/zero"), std::string("/dev/urandom")}) {
        ChildProcess scan(FL_SCAN_COMMAND, {path}, env(dir));
        EXPECT_EQ(scan.wait(10s), 2) << path;
        EXPECT_NE(scan.stderrText().find("not a regular file"), std::string::npos) << scan.stderrText();
    }
}

// Findings that cannot be written are lost: exit 2 with a message, never 1 ("found") or 0.
TEST(FerrowlineScan, exitsTwoWithAMessageWhenTheReportCannotBeWritten) {
    testing::TempDir dir;
    const std::string file = dir.path() + "/secret.txt";
    std::ofstream(file) << "GITHUB_TOKEN=" << TOKEN << "\n";
    for (const std::string& redirect : {">/dev/full", ">&-"}) {
        for (const std::string& option : {"--json", "--"}) {
            ChildProcess scan("/bin/sh", {"-c", "exec \"$0\" \"$@\" " + redirect, FL_SCAN_COMMAND, option, file}, env(dir));
            EXPECT_EQ(scan.wait(10s), 2) << redirect << " " << option;
            EXPECT_NE(scan.stderrText().find("cannot write the report"), std::string::npos) << scan.stderrText();
        }
    }
}

// A sub-folder the user cannot read is reported and the walk goes on (the library's iterator would
// end the whole walk there). Root reads every folder, so as root the scan runs as "nobody".
TEST(FerrowlineScan, reportsAnUnreadableFolderAndScansTheRest) {
    testing::TempDir dir;
    const std::string repo = dir.path() + "/repo";
    std::filesystem::create_directories(repo + "/locked");
    for (const char* name : {"/a.env", "/m.env", "/z.env"}) std::ofstream(repo + name) << "GITHUB_TOKEN=" << TOKEN << "\n";
    std::ofstream(repo + "/locked/inner.env") << "GITHUB_TOKEN=" << TOKEN << "\n";
    namespace fs = std::filesystem;
    fs::permissions(dir.path(), fs::perms::all);
    fs::permissions(repo, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                              fs::perms::others_exec);
    for (const char* name : {"/a.env", "/m.env", "/z.env"}) fs::permissions(repo + name, fs::perms::all);
    fs::permissions(repo + "/locked", fs::perms::none);
    const bool root = ::geteuid() == 0;
    std::vector<std::string> args = {repo};
    if (root) args = {"--reuid=65534", "--regid=65534", "--clear-groups", FL_SCAN_COMMAND, repo};
    ChildProcess scan(root ? "/usr/bin/setpriv" : FL_SCAN_COMMAND, args, {"FERROW_ENGINE_CACHE_DIR=", "FERROWLINE_MODELS_DIR=" + dir.path() + "/no-models"});
    const std::string out = scan.readRest(20s);
    EXPECT_EQ(scan.wait(20s), 2);
    for (const char* name : {"/a.env", "/m.env", "/z.env"}) {
        EXPECT_NE(out.find(repo + name + ":1:14: github_token"), std::string::npos) << out;
    }
    EXPECT_NE(scan.stderrText().find(repo + "/locked: Permission denied"), std::string::npos) << scan.stderrText();
    fs::permissions(repo + "/locked", fs::perms::owner_all);
}

TEST(FerrowlineScan, usesTheInstalledClassifierAndWarnsAboutARefusedOne) {
    testing::TempDir dir;
    std::ofstream(dir.path() + "/.env") << "REDIS_HOST=cache.internal\nREDIS_PASSWORD=sparrow\n";
    {
        ChildProcess scan(FL_SCAN_COMMAND, {dir.path() + "/.env"}, env(dir));
        EXPECT_EQ(scan.readRest(RUN_DEADLINE), "") << "patterns alone doubt a plain word";
        EXPECT_EQ(scan.wait(RUN_DEADLINE), 0);
    }
    {
        ChildProcess scan(FL_SCAN_COMMAND, {dir.path() + "/.env"}, env(dir, FL_MODELS_DIR));
        EXPECT_EQ(scan.readRest(RUN_DEADLINE), dir.path() + "/.env:2:16: password_assignment PASSWORD ********\n");
        EXPECT_EQ(scan.wait(RUN_DEADLINE), 1);
    }
    {
        std::filesystem::create_directories(dir.path() + "/broken/secrets/onnx");
        std::ofstream(dir.path() + "/broken/secrets/onnx/model_fp32.onnx") << "not a model";
        std::ofstream(dir.path() + "/broken/secrets/onnx/label2id.json") << R"({"O": 0, "API_KEY": 1, "PASSWORD": 2})";
        ChildProcess scan(FL_SCAN_COMMAND, {dir.path() + "/.env"}, env(dir, dir.path() + "/broken"));
        EXPECT_EQ(scan.readRest(RUN_DEADLINE), "");
        EXPECT_EQ(scan.wait(RUN_DEADLINE), 0) << "a refused model is no error of the scan";
        EXPECT_NE(scan.stderrText().find("ferrowline-scan: model refused: secrets/onnx/model_fp32.onnx: "), std::string::npos)
            << scan.stderrText();
    }
}

}  // namespace
}  // namespace fl
