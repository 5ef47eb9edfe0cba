/*
 * Checks TerminalSecretSanitizer, which turns a shell line holding an exported secret or an auth
 * token into a line that reads the secret from a 0600 file in a given folder and then deletes it.
 * It also checks the quoting helpers shellSingleQuoted and shellWord. The table test compares
 * canRewrite and sanitize with expected text, putting the tracked file's path in place of "PATH".
 * Other tests spawn real bash, dash and zsh through posix_spawnp, compare what the typed and
 * rewritten lines print, and confirm the file is gone. canRewrite creates no file, while each
 * rewrite made by sanitize reports its one file to SecretFileTracking.
 */
#include "decision/terminal_secret_sanitizer.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

// posix_spawnp takes the environment explicitly, so the spawned shell is handed this process's
// own.
extern char** environ;

namespace fl {
namespace {

namespace fs = std::filesystem;

// Collects each path the sanitizer reports, in order.
class RecordingTracker : public SecretFileTracking {
public:
    void trackSecretFile(const std::string& path) override { paths.push_back(path); }
    std::vector<std::string> paths;
};

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Full paths, so the folder's contents before and after a call can be compared.
std::set<fs::path> filesIn(const fs::path& dir) {
    std::set<fs::path> files;
    for (const auto& entry : fs::directory_iterator(dir)) files.insert(entry.path());
    return files;
}

struct ShellResult {
    // Left at -1 when the spawn fails or the child does not exit normally.
    int status = -1;
    std::string output;
};

// Runs `script` with `shell -c` (found on PATH) in `cwd`, directly (no shell in between), and
// collects its standard output.
ShellResult runShell(const std::string& shell, const std::string& script,
                     const fs::path& cwd = fs::temp_directory_path()) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // In the child, stdout becomes the pipe's write end, and both original descriptors are closed.
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    posix_spawn_file_actions_addclose(&actions, pipeFds[1]);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    std::string arg0 = shell, arg1 = "-c";
    std::string body = script;
    char* argv[] = {arg0.data(), arg1.data(), body.data(), nullptr};
    pid_t pid = 0;
    // Searches PATH for the shell, as the p suffix means.
    const int spawned = ::posix_spawnp(&pid, arg0.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    ShellResult result;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) result.output.append(buffer, static_cast<size_t>(n));
    ::close(pipeFds[0]);
    // No child exists to wait for, so the status stays -1.
    if (spawned != 0) return result;
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal reports -1.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

ShellResult runBash(const std::string& script, const fs::path& cwd = fs::temp_directory_path()) {
    return runShell("bash", script, cwd);
}

class SanitizerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp fills in the six X's and creates a fresh folder for each test.
        std::string pattern = (fs::temp_directory_path() / "fl-sanitizer-XXXXXX").string();
        root_ = fs::path(::mkdtemp(pattern.data()));
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path root_;
    RecordingTracker tracker_;
};

struct RewriteCase {
    const char* name;
    std::string command;
    // The expected line with every "PATH" standing for the created file; nothing = not recognised.
    std::optional<std::string> expected;
    std::string fileContent;
};

std::string withPath(std::string line, const std::string& path) {
    // The search resumes after the inserted path, so a path that itself contains "PATH" is not
    // replaced again.
    for (auto at = line.find("PATH"); at != std::string::npos; at = line.find("PATH", at + path.size())) {
        line.replace(at, 4, path);
    }
    return line;
}

TEST_F(SanitizerTest, RewritesExportsAndTokensIntoTheirFileForms) {
    // Tokens need at least 10 characters ("0123456789" passes, "123456789" does not), and keywords
    // are case-sensitive. Quotes around an export value are dropped, inner blanks kept and
    // trailing blanks trimmed. When both shapes appear, the export shape wins. Any chaining, pipe,
    // comment, expansion, glob, escape, extra substitution, unclosed quote or here-document, and a
    // header in single quotes, means nothing is offered.
    const std::vector<RewriteCase> cases = {
        {"double-quoted export", R"(export OPENAI_API_KEY="sk-live-1234567890abcdef")",
         R"#(export OPENAI_API_KEY="$(cat 'PATH')"; /bin/rm -f 'PATH';)#", "sk-live-1234567890abcdef"},
        {"single-quoted export keeps inner blanks", "export DB_PASS='correct horse battery'",
         R"#(export DB_PASS="$(cat 'PATH')"; /bin/rm -f 'PATH';)#", "correct horse battery"},
        {"unquoted export", "export  API_KEY=hunter2hunter2 \t",
         R"#(export  API_KEY="$(cat 'PATH')"; /bin/rm -f 'PATH';)#", "hunter2hunter2"},
        {"what precedes the export is kept", "command  export KEY='abc123 secret'",
         R"#(command  export KEY="$(cat 'PATH')"; /bin/rm -f 'PATH';)#", "abc123 secret"},
        {"curl with a bearer header keeps its quotes around the substitution",
         R"(curl -H "Authorization: Bearer abcDEF123_-.xyz" https://api.example.com/v1)",
         R"#(( SECRET='PATH'; trap 'rm -f "$SECRET"' EXIT INT TERM; curl -H "Authorization: Bearer $(cat "$SECRET")" https://api.example.com/v1 ))#",
         "abcDEF123_-.xyz"},
        {"API key header, token quoted on its own",
         "curl -H X-API-Key:'0123456789' https://x.test",
         R"#(( SECRET='PATH'; trap 'rm -f "$SECRET"' EXIT INT TERM; curl -H X-API-Key:"$(cat "$SECRET")" https://x.test ))#",
         "0123456789"},
        {"a token that is a whole word is quoted so no shell splits it", "deploy --auth Token tok_1234567890 -v",
         R"#(( SECRET='PATH'; trap 'rm -f "$SECRET"' EXIT INT TERM; deploy --auth Token "$(cat "$SECRET")" -v ))#",
         "tok_1234567890"},
        {"a token of 9 characters is not recognised", R"(curl -H "Authorization: Bearer 123456789" https://x.test)",
         std::nullopt, ""},
        {"keywords are case-sensitive", R"(curl -H "authorization: bearer abcdefghijklmnop")", std::nullopt, ""},
        {"both shapes on one line: the export wins", R"(export TOKEN="Bearer abcdefghijklmnop")",
         R"#(export TOKEN="$(cat 'PATH')"; /bin/rm -f 'PATH';)#", "Bearer abcdefghijklmnop"},
        {"leading blank lines are trimmed before matching", "\n  \n\t\nexport API_KEY=\"abc123secret\"\n\n",
         R"#(export API_KEY="$(cat 'PATH')"; /bin/rm -f 'PATH';)#", "abc123secret"},
        {"leading blank lines before a token command",
         "\n\n   curl -H \"Authorization: Token tok_1234567890\" x\n",
         R"#(( SECRET='PATH'; trap 'rm -f "$SECRET"' EXIT INT TERM; curl -H "Authorization: Token $(cat "$SECRET")" x ))#",
         "tok_1234567890"},
        {"nothing secret-shaped", "ls -la /tmp", std::nullopt, ""},
        {"an export with an empty value", R"#(export EMPTY="")#", std::nullopt, ""},
        // Lines the shell would not run as intended after the rewrite: not offered.
        {"inside single quotes the substitution would stay literal",
         "curl -H 'Authorization: Bearer abcdefghijklmnop' https://x.test", std::nullopt, ""},
        {"a second command after the export", "export A=abc123secret; echo done", std::nullopt, ""},
        {"two commands joined by &&", R"(curl -H "Authorization: Bearer abcdefghijklmnop" x && echo ok)",
         std::nullopt, ""},
        {"a pipe", R"(curl -H "Authorization: Bearer abcdefghijklmnop" x | jq .)", std::nullopt, ""},
        {"a multi-line command", "curl -H \"Authorization: Bearer abcdefghijklmnop\" \\\n  https://x.test",
         std::nullopt, ""},
        {"two lines", "export A=abc123secret\nexport B=def456secret", std::nullopt, ""},
        {"a comment would swallow the removal", "export KEY=sk_live_4f9a2b # prod", std::nullopt, ""},
        {"blanks around = : the line means what it meant, with the file in place of the value",
         "export  _T0K = \thunter2hunter2 \t", "export  _T0K = \t\"$(cat 'PATH')\"; /bin/rm -f 'PATH';",
         "hunter2hunter2"},
        {"a double-quoted value the shell expands", R"(export KEY="abc$HOME")", std::nullopt, ""},
        {"an unquoted value with a glob character", "export KEY=abc*def123", std::nullopt, ""},
        {"an escaped character in the value", R"(export KEY=abc\ def123)", std::nullopt, ""},
        {"a command substitution elsewhere on the line", R"#(curl -H "Authorization: Bearer abcdefghijk" "$(date)")#",
         std::nullopt, ""},
        {"an unclosed quote", R"(curl -H "Authorization: Bearer abcdefghijklmnop)", std::nullopt, ""},
        {"a here-document", R"(curl -H "Authorization: Bearer abcdefghijklmnop" -d @- x <<EOF)", std::nullopt, ""},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tracker_.paths.clear();
        TerminalSecretSanitizer sanitizer(root_, tracker_);
        const auto before = filesIn(root_);
        // canRewrite must agree with whether sanitize yields a line, and must leave the folder
        // untouched.
        EXPECT_EQ(sanitizer.canRewrite(c.command), c.expected.has_value());
        EXPECT_EQ(filesIn(root_), before);
        const auto rewritten = sanitizer.sanitize(c.command);
        if (!c.expected) {
            EXPECT_EQ(rewritten, std::nullopt);
            EXPECT_TRUE(tracker_.paths.empty());
            EXPECT_EQ(filesIn(root_), before);
            continue;
        }
        ASSERT_TRUE(rewritten.has_value());
        ASSERT_EQ(tracker_.paths.size(), 1u);
        const std::string path = tracker_.paths[0];
        // The secret file sits directly in the given folder.
        EXPECT_EQ(fs::path(path).parent_path(), root_);
        EXPECT_EQ(*rewritten, withPath(*c.expected, path));
        EXPECT_EQ(readFile(path), c.fileContent);
        struct stat info{};
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        // Only the owner may read or write the file.
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        // Removed so the next case starts from an empty folder.
        fs::remove(path);
    }
}

// An export file is named "fl_" plus the variable name plus "_" and six characters. A token file
// is "fl_curl_secret." plus six characters.
TEST_F(SanitizerTest, FileNamesFollowTheirTemplates) {
    TerminalSecretSanitizer sanitizer(root_, tracker_);
    ASSERT_TRUE(sanitizer.sanitize("export MY_VAR=value12345"));
    ASSERT_TRUE(sanitizer.sanitize(R"(curl -H "Authorization: Bearer abcdefghijkl")"));
    ASSERT_EQ(tracker_.paths.size(), 2u);
    const auto exportName = fs::path(tracker_.paths[0]).filename().string();
    const auto tokenName = fs::path(tracker_.paths[1]).filename().string();
    EXPECT_EQ(exportName.size(), std::string("fl_MY_VAR_XXXXXX").size());
    EXPECT_EQ(exportName.rfind("fl_MY_VAR_", 0), 0u);
    EXPECT_EQ(tokenName.size(), std::string("fl_curl_secret.XXXXXX").size());
    EXPECT_EQ(tokenName.rfind("fl_curl_secret.", 0), 0u);
}

TEST_F(SanitizerTest, NoFileNoRewrite) {
    // If the folder does not exist, the file cannot be made and nothing is rewritten. An empty
    // path means canRewrite already refuses, and no file is made anywhere.
    TerminalSecretSanitizer sanitizer(root_ / "missing", tracker_);
    EXPECT_EQ(sanitizer.sanitize(R"(export KEY="abcdef123456")"), std::nullopt);
    EXPECT_EQ(sanitizer.sanitize(R"(curl -H "Authorization: Bearer abcdef123456")"), std::nullopt);
    // No private folder at all: nothing is offered, and nothing lands in the working folder.
    TerminalSecretSanitizer withoutFolder(fs::path(), tracker_);
    EXPECT_FALSE(withoutFolder.canRewrite(R"(export KEY="abcdef123456")"));
    EXPECT_EQ(withoutFolder.sanitize(R"(export KEY="abcdef123456")"), std::nullopt);
    EXPECT_TRUE(tracker_.paths.empty());
}

// Every rewritten line hands the program what the typed line handed it, in each shell the user
// may type it into, and leaves no secret file behind.
TEST_F(SanitizerTest, RewrittenCommandsGiveTheProgramWhatTheTypedLineGaveInBashDashAndZsh) {
    struct Case {
        std::string typed;
        std::string probe;  // run after the line: shows what it set
    };
    // printf '[%s]\n' prints each argument in brackets, so any change in word splitting or
    // expansion would show in the output.
    const std::vector<Case> cases = {
        {R"(export API_KEY="sk-live-1234567890abcdef")", "/usr/bin/printenv API_KEY"},
        {R"(export DB_PASS='correct  horse $battery `id` \n; x')", "/usr/bin/printenv DB_PASS"},
        {"export TOKEN=abc123secret", "/usr/bin/printenv TOKEN"},
        {"export AUTH='Bearer abcdefghijklmnop'", "/usr/bin/printenv AUTH"},
        {R"(/usr/bin/printf '[%s]\n' -H "Authorization: Bearer tok.ABC-123_xyz" 'a  b' "$HOME" done)", ""},
        {R"#(/usr/bin/printf '[%s]\n' -H "X-Other: 1" -H "Authorization:Token  tok_1234567890 (prod)" x)#", ""},
        {R"(/usr/bin/printf '[%s]\n' -H X-API-Key:'0123456789' x)", ""},
        {R"(/usr/bin/printf '[%s]\n' --auth Token tok_1234567890 2>/dev/null)", ""},
        {R"(LC_ALL=C /usr/bin/printf '[%s]\n' "Bearer abcdefghijklmnop")", ""},
    };
    for (const std::string shell : {"bash", "dash", "zsh"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(shell + ": " + c.typed);
            const auto typed = runShell(shell, c.typed + "\n" + c.probe, root_);
            // Running the typed line first also proves the shell is installed.
            ASSERT_EQ(typed.status, 0) << "the shell is missing or the typed line fails";
            ASSERT_FALSE(typed.output.empty());

            tracker_.paths.clear();
            TerminalSecretSanitizer sanitizer(root_, tracker_);
            const auto rewritten = sanitizer.sanitize(c.typed);
            ASSERT_TRUE(rewritten.has_value());
            ASSERT_EQ(tracker_.paths.size(), 1u);
            // The rewritten line must not contain the file's content, that is, the secret.
            EXPECT_EQ(rewritten->find(readFile(tracker_.paths[0])), std::string::npos) << "the secret is still typed";

            const auto run = runShell(shell, *rewritten + "\n" + c.probe, root_);
            EXPECT_EQ(run.status, 0);
            EXPECT_EQ(run.output, typed.output);
            EXPECT_FALSE(fs::exists(tracker_.paths[0]));
            // The folder is empty afterwards, so the removal or trap in the rewritten line ran.
            EXPECT_TRUE(filesIn(root_).empty());
        }
    }
}

// The rewritten lines are real shell: bash gets the secret from the file and the file is gone.
class SanitizedCommandInBash : public SanitizerTest, public ::testing::WithParamInterface<const char*> {
protected:
    // Each parameter becomes a subfolder name, so the rewrite must quote it safely.
    fs::path dir() {
        const fs::path dir = root_ / GetParam();
        fs::create_directories(dir);
        return dir;
    }
};

TEST_P(SanitizedCommandInBash, AnExportSetsTheVariableAndRemovesItsFile) {
    const auto tempDir = dir();
    TerminalSecretSanitizer sanitizer(tempDir, tracker_);
    const auto rewritten = sanitizer.sanitize("export SERVICE_TOKEN='s3cr3t value with $HOME and `id`'");
    ASSERT_TRUE(rewritten.has_value());
    ASSERT_EQ(tracker_.paths.size(), 1u);
    ASSERT_TRUE(fs::exists(tracker_.paths[0]));

    // The rewritten export ends with ';', so the appended printf runs as a separate command.
    const auto run = runBash(*rewritten + R"( printf '%s' "$SERVICE_TOKEN")", root_);
    EXPECT_EQ(run.status, 0);
    // $HOME and `id` come back literally, since the value read by cat inside double quotes is not
    // expanded again.
    EXPECT_EQ(run.output, "s3cr3t value with $HOME and `id`");
    EXPECT_FALSE(fs::exists(tracker_.paths[0]));
    EXPECT_TRUE(filesIn(tempDir).empty());
    // Nothing in the folder's name ran as a command.
    EXPECT_EQ(filesIn(root_), std::set<fs::path>{tempDir});
}

TEST_P(SanitizedCommandInBash, ATokenCommandReadsTheTokenAndRemovesItsFile) {
    const auto tempDir = dir();
    TerminalSecretSanitizer sanitizer(tempDir, tracker_);
    const auto rewritten = sanitizer.sanitize(R"(printf '%s\n' -H "Authorization: Bearer tok.ABC-123_xyz" done)");
    ASSERT_TRUE(rewritten.has_value());
    ASSERT_EQ(tracker_.paths.size(), 1u);
    ASSERT_TRUE(fs::exists(tracker_.paths[0]));

    const auto run = runBash(*rewritten, root_);
    EXPECT_EQ(run.status, 0);
    // The header reaches printf as one argument with the token restored in place.
    EXPECT_EQ(run.output, "-H\nAuthorization: Bearer tok.ABC-123_xyz\ndone\n");
    EXPECT_FALSE(fs::exists(tracker_.paths[0]));
    EXPECT_TRUE(filesIn(tempDir).empty());
    // Nothing in the folder's name ran as a command.
    EXPECT_EQ(filesIn(root_), std::set<fs::path>{tempDir});
}

// Test names use the parameter's index, since the folder names contain characters gtest does not
// allow in names.
INSTANTIATE_TEST_SUITE_P(TemporaryFolders, SanitizedCommandInBash,
                         ::testing::Values("plain", "with blanks", "it's \"quoted\" $(touch pwned) `x`; ; *"),
                         [](const auto& param) { return std::to_string(param.index); });

// shellSingleQuoted always wraps its text and writes each ' as '\''. shellWord leaves a plain word
// bare and quotes one with blanks or a leading ~ or -.
TEST(ShellQuoting, KeepsEveryCharacterLiteral) {
    EXPECT_EQ(shellSingleQuoted("/tmp/fl_A_x1Y2z3"), "'/tmp/fl_A_x1Y2z3'");
    EXPECT_EQ(shellSingleQuoted("it's"), R"('it'\''s')");
    EXPECT_EQ(shellWord("/tmp/fl_A_x1Y2z3"), "/tmp/fl_A_x1Y2z3");
    EXPECT_EQ(shellWord("/tmp/a b"), "'/tmp/a b'");
    EXPECT_EQ(shellWord("~/x"), "'~/x'");
    EXPECT_EQ(shellWord("-x"), "'-x'");
    // Each text must reach printf through bash exactly as given.
    for (const std::string text : {"a'b", "$(id)", "`id`", "a\"b", "a\nb", "*", "x;y", "'", ""}) {
        const auto run = runBash("printf '%s' " + shellWord(text));
        EXPECT_EQ(run.output, text);
    }
}

}  // namespace
}  // namespace fl
