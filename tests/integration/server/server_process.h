#pragma once

// Runs the real ferrowline-server executable for contract tests: a private data folder, a free
// loopback port, and the administrator's commands against the same folder.

#include <httplib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace fl::test {

struct CommandResult {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// A fresh temporary folder, removed with the object.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Runs the executable with the arguments, feeding `input` on standard input.
CommandResult runServerCommand(const std::vector<std::string>& args, const std::string& input = "");
// Any program (chromium) with a time limit in seconds; the process is killed past it.
CommandResult runProgram(const std::string& program, const std::vector<std::string>& args, int timeoutSeconds);

class ServerProcess {
public:
    // Starts `ferrowline-server --data-dir DIR --listen 127.0.0.1:0 <extra>` and waits for its
    // "listening on" line.
    ServerProcess(const std::filesystem::path& dataDir, const std::vector<std::string>& extraArgs = {});
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    int port() const { return port_; }
    int pid() const { return pid_; }
    const std::string& firstLine() const { return firstLine_; }
    std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }
    httplib::Client client() const;
    // Stops with SIGTERM and returns the exit status.
    int stop();

private:
    int pid_ = -1;
    int port_ = 0;
    std::string firstLine_;
};

// Adds a user through the command line and signs in through the form; returns the access token.
std::string addUser(const std::filesystem::path& dataDir, const std::string& name, const std::string& password);
// The same, on the store these arguments name (see TestStore::args).
std::string addUser(const std::vector<std::string>& storeArgs, const std::string& name, const std::string& password);
std::string signIn(const ServerProcess& server, const std::string& name, const std::string& password,
                   std::string* refreshToken = nullptr);

httplib::Headers bearer(const std::string& token);

// The sign-in form as a browser gets it: its hidden token and the cookie that must come back with it.
struct SignInForm {
    std::string csrf;
    std::string cookie;  // "name=value" for the Cookie header
};
SignInForm openSignInForm(const ServerProcess& server, const std::string& state = "");
httplib::Result postSignIn(const ServerProcess& server, const SignInForm& form, const std::string& name,
                           const std::string& password, const std::string& state = "");
// What a sign-in post came to: "signed-in" (redirect to the completion page), the error code of
// the redirect back to the form ("incorrect", "wait", "expired"), or "status N" for anything else.
std::string signInOutcome(const httplib::Result& posted);
// Follows a failed sign-in's redirect to the form, with the cookies it set; the form page.
httplib::Result formAfter(const ServerProcess& server, const httplib::Result& failed);
// Follows a successful sign-in's 303 to the completion page and returns the agent's deep link it offers.
std::string deepLinkAfter(const ServerProcess& server, const httplib::Result& signedIn);
// The value of `key` in a deep link's query.
std::string queryValue(const std::string& link, const std::string& key);

}  // namespace fl::test
