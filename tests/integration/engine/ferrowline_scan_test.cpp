// ferrowline-scan as a real command on a folder and on standard input.

#include "engine_process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace fl {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;

const std::string TOKEN = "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";

std::vector<std::string> env(const testing::TempDir& dir) { return {"FERROW_ENGINE_CACHE_DIR=" + dir.path() + "/cache"}; }

TEST(FerrowlineScan, scansAFolderRecursivelyAndExitsOneOnFindings) {
    testing::TempDir dir;
    std::filesystem::create_directories(dir.path() + "/repo/src");
    std::ofstream(dir.path() + "/repo/src/app.py") << "import os\nclient = Client(token=\"" << TOKEN << "\")\n";
    std::ofstream(dir.path() + "/repo/README.md") << "Nothing secret here.\n";
    ChildProcess scan(FL_SCAN_COMMAND, {dir.path() + "/repo"}, env(dir));
    const std::string out = scan.readRest(10s);
    EXPECT_EQ(scan.wait(10s), 1);
    EXPECT_EQ(out, dir.path() + "/repo/src/app.py:2:24: github_token API_KEY ghp_**** (40 chars)\n");
}

TEST(FerrowlineScan, readsStandardInputAndExitsZeroWhenClean) {
    testing::TempDir dir;
    {
        ChildProcess scan(FL_SCAN_COMMAND, {}, env(dir));
        scan.writeStdin("mysql -u root -pQw7!zR2pX9 orders\n");
        scan.closeStdin();
        EXPECT_EQ(scan.readRest(10s), "<stdin>:1:17: mysql_password_flag PASSWORD ********\n");
        EXPECT_EQ(scan.wait(10s), 1);
    }
    {
        ChildProcess scan(FL_SCAN_COMMAND, {"--json"}, env(dir));
        scan.writeStdin("just a normal sentence\n");
        scan.closeStdin();
        EXPECT_NE(scan.readRest(10s).find("\"findings\": []"), std::string::npos);
        EXPECT_EQ(scan.wait(10s), 0);
    }
}

TEST(FerrowlineScan, exitsTwoOnAMissingPath) {
    testing::TempDir dir;
    ChildProcess scan(FL_SCAN_COMMAND, {dir.path() + "/absent"}, env(dir));
    EXPECT_EQ(scan.wait(10s), 2);
    EXPECT_NE(scan.stderrText().find("absent"), std::string::npos);
}

}  // namespace
}  // namespace fl
