/*
 * Runs the server executable and other programs as child processes for integration tests and
 * reaches the server over loopback HTTP. ServerProcess spawns the server on port 0, reads the
 * first line of its standard output to learn the port, and stops it with SIGTERM when destroyed.
 * runWithInput runs one-shot commands with input on stdin, output captured in temporary files and
 * a time limit. The sign-in helpers drive the server's HTML form as a browser would: fetch the
 * form for its csrf value and cookie, post the credentials, follow the 303 to the completion page
 * and read tokens from the deep link it offers.
 */
#include "server_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace fl::test {
namespace {

// Reads a whole file as bytes; a file that cannot be opened gives an empty string.
std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Builds the null-terminated argv that posix_spawn needs, with the program as argv[0]; the
// pointers point into `storage`, so it must outlive the spawn and must not change after this
// returns.
std::vector<char*> argvOf(const std::string& program, const std::vector<std::string>& args, std::vector<std::string>& storage) {
    storage.clear();
    storage.push_back(program);
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    return argv;
}

// Maps a waitpid status to a shell-style code: the exit code, or 128 plus the signal number, e.g.
// 128 + 9 = 137 for SIGKILL; -1 for anything else.
int exitStatus(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

TempDir::TempDir() {
    // mkdtemp replaces the trailing XXXXXX in place, which is why the template is a mutable string
    // and path_ is read back from it afterwards.
    std::string templ = (std::filesystem::temp_directory_path() / "fl-server-test-XXXXXX").string();
    if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
}

TempDir::~TempDir() {
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

namespace {

CommandResult runWithInput(const std::string& program, const std::vector<std::string>& args, int timeoutSeconds,
                           const std::string& input) {
    // The output files sit in their own temporary folder, which is removed when this function
    // returns, after their contents have been read.
    TempDir io;
    const auto outPath = io.path() / "out";
    const auto errPath = io.path() / "err";
    int inPipe[2];
    // O_CLOEXEC keeps both pipe ends out of the child except the dup2 onto descriptor 0, which
    // clears the flag on that copy; a child holding the write end would never see end of input.
    if (::pipe2(inPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> storage;
    auto argv = argvOf(program, args, storage);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(inPipe[0]);
    if (rc != 0) {
        ::close(inPipe[1]);
        throw std::runtime_error("cannot start " + program);
    }
    // After the write, the write end is closed so the child sees end of file; with empty input it
    // sees end of file at once.
    if (!input.empty()) {
        [[maybe_unused]] auto n = ::write(inPipe[1], input.data(), input.size());
    }
    ::close(inPipe[1]);
    // Polls every 20 ms rather than blocking, so a child still running past the deadline is killed
    // with SIGKILL and reaped, and its result reports 137.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    int status = 0;
    while (true) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The output files are read only after the child has been reaped, so they are complete.
    return CommandResult{exitStatus(status), slurp(outPath), slurp(errPath)};
}

}  // namespace

CommandResult runProgram(const std::string& program, const std::vector<std::string>& args, int timeoutSeconds) {
    return runWithInput(program, args, timeoutSeconds, "");
}

const char* serverBinary() {
    // FL_SERVER_UNDER_TEST runs the same tests against another build (say, an older release).
    const char* other = std::getenv("FL_SERVER_UNDER_TEST");
    // An unset or empty variable falls back to the FL_SERVER_BIN path compiled into the tests.
    return other && *other ? other : FL_SERVER_BIN;
}

CommandResult runServerCommand(const std::vector<std::string>& args, const std::string& input) {
    // Every server command gets the same 60-second limit.
    return runWithInput(serverBinary(), args, 60, input);
}

ServerProcess::ServerProcess(const std::filesystem::path& dataDir, const std::vector<std::string>& extraArgs) {
    // The server cuts off a body past its cap; writing the rest must fail the call, not kill the test.
    ::signal(SIGPIPE, SIG_IGN);
    int outPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // Port 0 lets the system pick a free port, which the server then reports on its first output
    // line.
    std::vector<std::string> args{"--data-dir", dataDir.string(), "--listen", "127.0.0.1:0"};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard output goes to the pipe for the port line; standard error goes to a file beside the
    // data folder, named after it with a .stderr suffix.
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, (dataDir.string() + ".stderr").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> storage;
    auto argv = argvOf(serverBinary(), args, storage);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, serverBinary(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(outPipe[1]);
    if (rc != 0) {
        ::close(outPipe[0]);
        throw std::runtime_error("cannot start the server");
    }
    // pid_ is set before reading, so the stop() in the failure path below can still end the
    // process.
    pid_ = pid;
    // The first line tells the port; wait for it for a bounded time.
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Loops until a newline arrives, the 20-second deadline passes or the pipe closes; the 100 ms
    // poll keeps each wait short so the deadline is rechecked often.
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{outPipe[0], POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[256];
        const auto n = ::read(outPipe[0], buf, sizeof buf);
        // End of file or a read error means the server closed its output before finishing the
        // line.
        if (n <= 0) break;
        line.append(buf, static_cast<std::size_t>(n));
    }
    ::close(outPipe[0]);
    // Anything read after the first newline is dropped.
    firstLine_ = line.substr(0, line.find('\n'));
    const auto colon = firstLine_.rfind(':');
    // Loopback, or every interface (which loopback reaches too).
    const bool plain = firstLine_.rfind("listening on http://127.0.0.1:", 0) == 0 ||
                       firstLine_.rfind("listening on http://0.0.0.0:", 0) == 0;
    const bool tls = firstLine_.rfind("listening on https://127.0.0.1:", 0) == 0 ||
                     firstLine_.rfind("listening on https://0.0.0.0:", 0) == 0;
    // Any other first line, including an empty one after the deadline, stops the process and
    // throws with that line.
    if ((!plain && !tls) || colon == std::string::npos) {
        stop();
        throw std::runtime_error("server did not start: \"" + firstLine_ + "\"");
    }
    port_ = std::stoi(firstLine_.substr(colon + 1));
}

ServerProcess::~ServerProcess() { stop(); }

// Idempotent: pid_ becomes -1 after the first call, so the destructor's call after an explicit
// stop returns -1 without signalling again.
int ServerProcess::stop() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return exitStatus(status);
}

httplib::Client ServerProcess::client() const {
    // Each call builds a new client for loopback with a 5 s connection timeout and a 20 s read
    // timeout.
    httplib::Client c("127.0.0.1", port_);
    c.set_connection_timeout(5);
    c.set_read_timeout(20);
    return c;
}

std::string addUser(const std::filesystem::path& dataDir, const std::string& name, const std::string& password) {
    return addUser(std::vector<std::string>{"--data-dir", dataDir.string()}, name, password);
}

// The password goes to --password-stdin with a trailing newline, keeping it off the command line;
// a non-zero exit throws with the command's standard error, otherwise its standard output is
// returned.
std::string addUser(const std::vector<std::string>& storeArgs, const std::string& name, const std::string& password) {
    auto args = storeArgs;
    args.insert(args.end(), {"user", "add", name, "--password-stdin"});
    auto r = runServerCommand(args, password + "\n");
    if (r.exitCode != 0) throw std::runtime_error("user add failed: " + r.err);
    return r.out;
}

std::string signIn(const ServerProcess& server, const std::string& name, const std::string& password,
                   std::string* refreshToken) {
    // Needs a 303 from the form post; both tokens are then read from the deep link's query, and an
    // absent one comes back as an empty string.
    const auto res = postSignIn(server, openSignInForm(server), name, password);
    if (!res || res->status != 303) throw std::runtime_error("sign-in failed");
    // A server that sends the browser straight to the agent (older releases) is read the same way.
    const auto location = res->get_header_value("Location");
    const auto link = location.starts_with("ferrowline://") ? location : deepLinkAfter(server, res);
    if (refreshToken) *refreshToken = queryValue(link, "refreshToken");
    return queryValue(link, "token");
}

namespace {

// Returns the text from the first `before` up to the next `after`, e.g. text `value="abc"`, before
// `value="`, after `"` gives abc; empty when `before` does not occur.
std::string between(const std::string& text, const std::string& before, const std::string& after) {
    const auto start = text.find(before);
    if (start == std::string::npos) return {};
    const auto from = start + before.size();
    return text.substr(from, text.find(after, from) - from);
}

// Keeps the first Set-Cookie header's name=value and drops attributes after the first ';'; empty
// when there is no such header.
std::string cookieFrom(const httplib::Result& res) {
    const auto header = res->get_header_value("Set-Cookie");
    return header.substr(0, header.find(';'));
}

std::string htmlUnescape(std::string text) {
    // Only &amp; is decoded; `at` then steps past the inserted '&', so "&amp;amp;" becomes "&amp;"
    // instead of being decoded twice.
    for (std::size_t at = 0; (at = text.find("&amp;", at)) != std::string::npos; ++at) text.replace(at, 5, "&");
    return text;
}

}  // namespace

SignInForm openSignInForm(const ServerProcess& server, const std::string& state) {
    auto c = server.client();
    auto page = c.Get(state.empty() ? "/api/auth/login" : "/api/auth/login?state=" + state);
    if (!page || page->status != 200) throw std::runtime_error("no sign-in page");
    // The csrf value is the hidden input's value on the page, and the cookie is the one the page
    // set; both must come back with the post.
    return SignInForm{between(page->body, "name=\"csrf\" value=\"", "\""), cookieFrom(page)};
}

httplib::Result postSignIn(const ServerProcess& server, const SignInForm& form, const std::string& name,
                           const std::string& password, const std::string& state) {
    auto c = server.client();
    // The body is form-encoded and always carries a state field, empty by default.
    return c.Post("/api/auth/login", httplib::Headers{{"Cookie", form.cookie}},
                  httplib::Params{{"username", name}, {"password", password}, {"csrf", form.csrf}, {"state", state}});
}

// e.g. a 303 to "/api/auth/login?error=wait&x=1" gives "wait", where +6 skips "error="; no
// response at all gives httplib's error name.
std::string signInOutcome(const httplib::Result& posted) {
    if (!posted) return "no answer: " + httplib::to_string(posted.error());
    const auto location = posted->get_header_value("Location");
    if (posted->status == 303 && location == "/api/auth/login/complete") return "signed-in";
    const auto at = location.find("error=");
    if (posted->status == 303 && location.starts_with("/api/auth/login?") && at != std::string::npos)
        return location.substr(at + 6, location.find('&', at) - at - 6);
    return "status " + std::to_string(posted->status);
}

httplib::Result formAfter(const ServerProcess& server, const httplib::Result& failed) {
    auto c = server.client();
    return c.Get(failed->get_header_value("Location"), httplib::Headers{{"Cookie", cookieFrom(failed)}});
}

std::string deepLinkAfter(const ServerProcess& server, const httplib::Result& signedIn) {
    // Returns empty unless the post was a 303 and the completion page answers 200; otherwise it
    // takes the href of the element with id open-agent and decodes &amp;.
    if (!signedIn || signedIn->status != 303) return {};
    auto c = server.client();
    auto page = c.Get(signedIn->get_header_value("Location"), httplib::Headers{{"Cookie", cookieFrom(signedIn)}});
    if (!page || page->status != 200) return {};
    return htmlUnescape(between(page->body, "id=\"open-agent\" href=\"", "\""));
}

std::string queryValue(const std::string& link, const std::string& key) {
    const auto query = link.find('?');
    if (query == std::string::npos) return {};
    std::string rest = "&" + link.substr(query + 1);
    const auto at = rest.find("&" + key + "=");
    if (at == std::string::npos) return {};
    const auto from = at + key.size() + 2;
    return rest.substr(from, rest.find('&', from) - from);
}

httplib::Headers bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

}  // namespace fl::test
