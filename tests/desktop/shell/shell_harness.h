#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace fl::shell_test {

using namespace std::chrono_literals;

// Real-time wait for a condition (never a fixed sleep): true when it held within `limit`.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 15s);

std::string readFile(const std::filesystem::path& file);

// A child process with its standard output and error in one file.
class Child {
public:
    Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extraEnv,
          const std::filesystem::path& output);
    ~Child();
    pid_t pid() const { return pid_; }
    bool running();
    // Waits for the end; the exit status, or 128 + signal; nothing when it did not end in time.
    std::optional<int> wait(std::chrono::milliseconds limit);
    void signal(int sig);
    std::string output() const { return readFile(output_); }

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::filesystem::path output_;
};

// Runs a command to its end; its exit status and standard output.
std::pair<int, std::string> run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extraEnv = {},
                                const std::string& input = "");

// Signs in on the server's page as a browser does (curl with a cookie jar in `jar`): opens the form,
// posts it with the page's form token and cookie, then reads the deep link off the page the server
// redirects to. The link, or what the server answered instead.
std::string signInAsBrowser(const std::string& serverUrl, const std::string& username, const std::string& password,
                            const std::string& state, const std::filesystem::path& jar);

// The `state` of the newest sign-in page the agent of the world under `root` opened on `serverUrl`
// (its recording browser's log), waiting for one; empty when none was opened.
std::string openedSignInState(const std::filesystem::path& root, const std::string& serverUrl);

// Marks a model as installed under the agent's data folder in `dataHome`, so that its start needs
// no model store (the engine itself is pointed at an empty models folder and runs on patterns).
void installedModel(const std::filesystem::path& dataHome);

// One test's private world under `root` (emptied first): the agent's folders with its model
// installed, `bin/xdg-open` recording what it is asked to open in `opened.txt`, and no session
// left over in the shared keyring.
void prepareAgentFolders(const std::filesystem::path& root);

// The agent's environment for a world made by `prepareAgentFolders`: its private folders, the
// recording browser first in PATH, the alerts recorded and answered by `alertAnswers`, and an engine
// on patterns alone with a cache of its own.
std::map<std::string, std::string> agentEnvironment(const std::filesystem::path& root, const std::string& alertAnswers);

// `server` (the ferrowline-server binary) on a free port with its data in `root/server` and one
// account; its address, or nothing (with `why` set) when it did not come up.
std::optional<std::string> startServerWithAccount(const std::string& server, const std::filesystem::path& root,
                                                  const std::string& user, const std::string& password,
                                                  std::unique_ptr<Child>& process, std::string& why);

// Processes whose executable is `path` (by /proc/<pid>/exe).
std::vector<pid_t> processesOf(const std::filesystem::path& path);

// A StatusNotifierWatcher of our own on the session bus, and a reader of the items' menus.
class TrayWatcher {
public:
    TrayWatcher();
    ~TrayWatcher();
    // The bus names of the items registered so far.
    std::vector<std::string> items();
    // Labels of the enabled and disabled visible entries of the item's menu (com.canonical.dbusmenu),
    // in order, separators left out.
    std::vector<std::string> menuLabels(const std::string& item);
    // Chooses the visible entry labelled `label` as a click in the menu does; false when there is
    // no such entry or the item did not take the event.
    bool click(const std::string& item, const std::string& label);

    struct State;

private:
    State* state_;
    std::thread thread_;
};

// X11 facts the tests check.
unsigned long activeWindow();
// A mapped top-level window with this title, if any.
std::optional<unsigned long> mappedWindowNamed(const std::string& title);

}  // namespace fl::shell_test
