/*
 * Exercises ElectronAxBridge against real files in a private temporary home folder. The bridge
 * turns on three accessibility settings in an Electron editor's settings.json. Each test builds
 * the folder layout it needs and calls enableAccessibility with an editor name. It then checks the
 * file's exact bytes or parsed JSON, its permissions, the backup written beside it, the folder's
 * entries and the captured console lines. The fixture recreates the home folder before each test
 * and deletes it after, so no file carries over from one test to the next.
 */
#include "accessibility/electron_ax_bridge.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace fl {
namespace {

namespace fs = std::filesystem;

class ElectronAxBridgeTest : public ::testing::Test {
protected:
    // Each test gets its own folder, named after the process id and the test name, so tests in one
    // run and runs of the binary side by side do not share files.
    static fs::path freshHome() {
        return fs::temp_directory_path() / ("fl-bridge-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    }
    // Starts from an empty home folder even if an earlier run left files behind. The member
    // initialisers already built the bridge on this path before the folder existed.
    void SetUp() override {
        fs::remove_all(home_);
        fs::create_directories(home_);
    }
    void TearDown() override { fs::remove_all(home_); }

    // Maps an editor folder such as Code to home/Code/User/settings.json, the path the bridge is
    // expected to report and edit.
    fs::path settingsOf(const std::string& folder) const { return home_ / folder / "User" / "settings.json"; }

    // Creates missing parent folders first. The stream is a temporary, so it is flushed and closed
    // at the end of the statement, before the bridge reads the file.
    void write(const fs::path& file, const std::string& content) {
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << content;
    }
    // Binary mode keeps line endings as they are, so comparisons against expected text are byte
    // for byte.
    static std::string read(const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Sorting lets tests compare folder contents regardless of the order in which the directory is
    // iterated.
    static std::vector<std::string> folderEntries(const fs::path& dir) {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    // home_ is declared before bridge_ so it is initialised first; reordering these members would
    // hand the bridge a path not yet constructed.
    fs::path home_ = freshHome();
    CapturingConsole console_;
    ElectronAxBridge bridge_{home_, console_};
};

// Only the lower-case names code, vscode, cursor and vscodium resolve, to the folders Code, Code,
// Cursor and VSCodium. Changed case, longer names, substrings and the empty string give no path
// and unsupportedApplication.
TEST_F(ElectronAxBridgeTest, OnlyTheExactEditorNamesAreSupported) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"code", "Code"},           {"vscode", "Code"},  {"cursor", "Cursor"}, {"vscodium", "VSCodium"},
        {"Code", std::nullopt},     {"visual studio code", std::nullopt},      {"xcode", std::nullopt},
        {"code-insiders", std::nullopt}, {"", std::nullopt},
    };
    ElectronAxBridge bridge(home_, console_);
    for (const auto& [name, folder] : cases) {
        SCOPED_TRACE(name);
        // settingsFile must give exactly the expected full path for supported names and nullopt
        // otherwise.
        EXPECT_EQ(bridge.settingsFile(name), folder ? std::optional(settingsOf(*folder)) : std::nullopt);
        if (!folder) {
            EXPECT_EQ(bridge.enableAccessibility(name), ElectronAxBridge::BridgeError::unsupportedApplication);
        }
    }
    // Rejected names must create nothing under home and print nothing.
    EXPECT_TRUE(folderEntries(home_).empty()) << "nothing touched for unsupported names";
    EXPECT_TRUE(console_.lines().empty());

    CapturingConsole console;
    // Without a home folder, even a supported name is refused as unsupportedApplication.
    ElectronAxBridge homeless(std::nullopt, console);
    EXPECT_EQ(homeless.enableAccessibility("code"), ElectronAxBridge::BridgeError::unsupportedApplication);
}

// When User exists but settings.json does not, the bridge creates a file holding just the three
// keys. It prints one success line that names the file but not its folder.
TEST_F(ElectronAxBridgeTest, NewFileInAnExistingFolderHoldsExactlyTheThreeKeys) {
    fs::create_directories(settingsOf("Cursor").parent_path());
    EXPECT_EQ(bridge_.enableAccessibility("cursor"), std::nullopt);
    EXPECT_EQ(nlohmann::json::parse(read(settingsOf("Cursor"))),
              (nlohmann::json{{"editor.accessibilitySupport", "on"},
                              {"accessibility.signalOptions.volume", 0},
                              {"terminal.integrated.enableBell", false}}));
    EXPECT_EQ(console_.lines(), std::vector<std::string>{
                                    " [ElectronBridge] Successfully modified active silent properties for "
                                    "cursor at: settings.json"});
    // The folder must hold only settings.json afterwards, so any helper file used while writing is
    // gone.
    EXPECT_EQ(folderEntries(settingsOf("Cursor").parent_path()), std::vector<std::string>{"settings.json"})
        << "no temporary file left behind";
}

// Values already present are replaced where they stand and missing keys are inserted right after
// the opening brace. Everything else keeps its bytes, including comments, nested keys of the same
// name and comment-like text inside strings.
TEST_F(ElectronAxBridgeTest, OnlyTheNeededValuesChangeInTheFilesOwnText) {
    struct Case {
        const char* name;
        std::string before;
        std::string after;
    };
    // Worked example: for {} all three keys are added, each on its own line indented by four
    // spaces, and the closing brace moves to a new line. When old keys follow, as in the second
    // case, the inserted lines end in a comma and the old text continues directly after.
    const std::vector<Case> cases = {
        {"comments, order and layout stay; a wrong value is replaced where it stands",
         R"(// my settings
{
  "workbench.colorTheme": "Solarized", // dark
  /* off on purpose? */ "editor.accessibilitySupport": "off",
  "a.nested": {"z": 1, "b": [true, null], "editor.accessibilitySupport": "auto"},
  "accessibility.signalOptions.volume": 70,
  "url": "http://x.test/*not a comment*/", "s": "// nor this"
})",
         R"(// my settings
{
  "terminal.integrated.enableBell": false,
  "workbench.colorTheme": "Solarized", // dark
  /* off on purpose? */ "editor.accessibilitySupport": "on",
  "a.nested": {"z": 1, "b": [true, null], "editor.accessibilitySupport": "auto"},
  "accessibility.signalOptions.volume": 0,
  "url": "http://x.test/*not a comment*/", "s": "// nor this"
})"},
        {"no comments: the text is edited the same way, keys keep their order",
         R"({"z.last":1,"editor.accessibilitySupport":"off","a.first":[1,{"b":2}]})",
         "{\n    \"accessibility.signalOptions.volume\": 0,\n    \"terminal.integrated.enableBell\": false,"
         R"("z.last":1,"editor.accessibilitySupport":"on","a.first":[1,{"b":2}]})"},
        {"an empty object", "{}",
         "{\n    \"editor.accessibilitySupport\": \"on\",\n    \"accessibility.signalOptions.volume\": 0,\n"
         "    \"terminal.integrated.enableBell\": false\n}"},
        {"an object holding only a comment", "{\n\t// nothing yet\n}\n",
         "{\n    \"editor.accessibilitySupport\": \"on\",\n    \"accessibility.signalOptions.volume\": 0,\n"
         "    \"terminal.integrated.enableBell\": false\n\t// nothing yet\n}\n"},
        {"a key written twice: both occurrences", R"({"terminal.integrated.enableBell": true, "accessibility.signalOptions.volume": 0, "editor.accessibilitySupport": "on", "terminal.integrated.enableBell":true})",
         R"({"terminal.integrated.enableBell": false, "accessibility.signalOptions.volume": 0, "editor.accessibilitySupport": "on", "terminal.integrated.enableBell":false})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing the whole folder also clears the previous case's backup; since a backup is
        // taken only once, a stale one would fail the backup check.
        fs::remove_all(home_ / "Code");
        write(settingsOf("Code"), c.before);
        ::chmod(settingsOf("Code").c_str(), 0640);
        EXPECT_EQ(bridge_.enableAccessibility("vscode"), std::nullopt);
        EXPECT_EQ(read(settingsOf("Code")), c.after);
        // Exceptions are off and comments are allowed (the last argument), so a discarded value
        // means the expected text itself is not valid commented JSON.
        const auto parsed = nlohmann::json::parse(c.after, nullptr, false, true);
        ASSERT_FALSE(parsed.is_discarded());
        EXPECT_EQ(parsed["editor.accessibilitySupport"], "on");
        struct stat st {};
        ASSERT_EQ(::stat(settingsOf("Code").c_str(), &st), 0);
        // Only the permission bits are compared; the file type bits in st_mode are masked off.
        EXPECT_EQ(st.st_mode & 0777, 0640u) << "the user's file keeps its permissions";
        // The original stays beside it, as private as the file itself.
        const fs::path backup = settingsOf("Code").string() + ".ferrowline-backup";
        // The backup sits next to the file under a fixed suffix and holds the untouched original
        // bytes.
        EXPECT_EQ(read(backup), c.before);
        ASSERT_EQ(::stat(backup.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0640u);
    }
}

// The backup records the file as it was before the first change. A later change to a file that
// already has a backup must not overwrite it.
TEST_F(ElectronAxBridgeTest, TheBackupIsTakenOnlyTheFirstTime) {
    const std::string original = R"({"editor.accessibilitySupport": "off"} // mine)";
    write(settingsOf("Code"), original);
    EXPECT_EQ(bridge_.enableAccessibility("code"), std::nullopt);
    // The user (or the editor) switches it off again; our next change keeps the first backup.
    write(settingsOf("Code"), R"({"editor.accessibilitySupport": "off", "accessibility.signalOptions.volume": 0, "terminal.integrated.enableBell": false})");
    // This second call finds the backup already present and edits the file without replacing the
    // backup.
    EXPECT_EQ(bridge_.enableAccessibility("code"), std::nullopt);
    EXPECT_EQ(read(settingsOf("Code").string() + ".ferrowline-backup"), original);
    // Only the file and one backup remain, so repeated calls do not pile up backups.
    EXPECT_EQ(folderEntries(settingsOf("Code").parent_path()),
              (std::vector<std::string>{"settings.json", "settings.json.ferrowline-backup"}));
}

// The three values are already correct here, in a different order, with an extra key and trailing
// blanks. The file is not written at all, and a different console line is printed.
TEST_F(ElectronAxBridgeTest, FileThatAlreadyCarriesTheValuesStaysByteIdentical) {
    const std::string content =
        "{\"terminal.integrated.enableBell\": false,\n \"zoom\": 2, \"accessibility.signalOptions.volume\": 0,\n"
        "  \"editor.accessibilitySupport\": \"on\"}  \n";
    write(settingsOf("VSCodium"), content);
    const auto before = fs::last_write_time(settingsOf("VSCodium"));
    EXPECT_EQ(bridge_.enableAccessibility("vscodium"), std::nullopt);
    EXPECT_EQ(read(settingsOf("VSCodium")), content);
    // An unchanged modification time shows the file was not even rewritten with the same bytes.
    EXPECT_EQ(fs::last_write_time(settingsOf("VSCodium")), before);
    EXPECT_EQ(console_.lines(), std::vector<std::string>{
                                    "🖥️ [ElectronBridge] Accessibility engine properties are already optimized "
                                    "for vscodium."});
}

// Each content is one step short of done: a missing key, On in the wrong case, the volume as the
// string "0", or the bell as 0 instead of false. Each must be rewritten.
TEST_F(ElectronAxBridgeTest, NearMissValuesAreRewritten) {
    for (const char* content : {
             R"({"editor.accessibilitySupport":"on","accessibility.signalOptions.volume":0})",
             R"({"editor.accessibilitySupport":"On","accessibility.signalOptions.volume":0,"terminal.integrated.enableBell":false})",
             R"({"editor.accessibilitySupport":"on","accessibility.signalOptions.volume":"0","terminal.integrated.enableBell":false})",
             R"({"editor.accessibilitySupport":"on","accessibility.signalOptions.volume":0,"terminal.integrated.enableBell":0})",
         }) {
        SCOPED_TRACE(content);
        write(settingsOf("Code"), content);
        console_.clear();
        EXPECT_EQ(bridge_.enableAccessibility("code"), std::nullopt);
        auto written = nlohmann::json::parse(read(settingsOf("Code")));
        EXPECT_EQ(written["editor.accessibilitySupport"], "on");
        // Checking the types catches a rewrite that kept a string or a number where an integer or
        // a boolean is required.
        EXPECT_TRUE(written["accessibility.signalOptions.volume"].is_number_integer());
        EXPECT_TRUE(written["terminal.integrated.enableBell"].is_boolean());
        // The console is cleared per case, so exactly one line means one message per rewrite.
        EXPECT_EQ(console_.lines().size(), 1u);
    }
}

// When settings.json is a symbolic link, the link stays in place and the change lands in the file
// it points at. Keys already in that file survive.
TEST_F(ElectronAxBridgeTest, LinkedSettingsFileStaysALink) {
    const fs::path dotfile = home_ / "dotfiles" / "vscode.json";
    write(dotfile, R"({"editor.fontSize": 13})");
    fs::create_directories(settingsOf("Code").parent_path());
    fs::create_symlink(dotfile, settingsOf("Code"));
    EXPECT_EQ(bridge_.enableAccessibility("code"), std::nullopt);
    EXPECT_TRUE(fs::is_symlink(settingsOf("Code")));
    auto written = nlohmann::json::parse(read(dotfile));
    EXPECT_EQ(written["editor.fontSize"], 13);
    EXPECT_EQ(written["editor.accessibilitySupport"], "on");
}

// A trailing comma, a top-level array and plain text all give unreadableSettings. The file keeps
// its bytes and nothing is printed.
TEST_F(ElectronAxBridgeTest, UnparseableFileIsLeftUntouched) {
    for (const std::string& content : {std::string(R"({"editor.fontSize": 15, "x": [1,2,],})"),
                                      std::string("[1, 2]"), std::string("not json at all")}) {
        SCOPED_TRACE(content);
        write(settingsOf("Code"), content);
        EXPECT_EQ(bridge_.enableAccessibility("code"), ElectronAxBridge::BridgeError::unreadableSettings);
        EXPECT_EQ(read(settingsOf("Code")), content);
    }
    EXPECT_TRUE(console_.lines().empty());
}

// With no User folder the bridge does not create one: it returns writeFailed and prints nothing.
TEST_F(ElectronAxBridgeTest, MissingFolderIsAWriteFailureWithoutALine) {
    EXPECT_EQ(bridge_.enableAccessibility("code"), ElectronAxBridge::BridgeError::writeFailed);
    EXPECT_FALSE(fs::exists(home_ / "Code"));
    EXPECT_TRUE(console_.lines().empty());
}

}  // namespace
}  // namespace fl
