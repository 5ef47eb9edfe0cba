#pragma once

// What the violation-prompt tests and benchmark do on the real desktop: the agent signed in and
// watching the fixture apps, a person typing there and pressing the prompt's controls, and what
// the fixture apps and the server then hold.

#include "desktop_fixture.h"
#include "shell_harness.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace fl::shell_test {

// A rectangle in root-window coordinates.
struct ScreenRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    int centreX() const { return x + width / 2; }
    int centreY() const { return y + height / 2; }
};

// Where a showing control named `name` is on screen, found in the accessibility tree of process
// `pid` under its top-level window titled `window`, as a screen reader finds it; nothing when no
// such control is showing now.
std::optional<ScreenRect> accessibleNamed(pid_t pid, const std::string& window, const std::string& name);
// The accessible tree of a process's windows, one line a node (role, name, hidden), for failure messages.
std::string accessibleTreeOf(pid_t pid);

// Types as a person does: Shift held for capitals and the underscore.
void typeAsPerson(desktop_test::User& user, const std::string& text);

// The text of a fixture log line `... what text="..."`, its C escapes undone.
std::optional<std::string> loggedText(const std::string& line, const std::string& what);
// The text the fixture's field holds now, by its last change line.
std::optional<std::string> fieldText(desktop_test::FixtureApp& app);
// The fixture's log so far, one line each, for failure messages.
std::string logOf(desktop_test::FixtureApp& app);
// The monotonic time (steady_clock) a fixture log line was written at.
std::chrono::steady_clock::time_point loggedAt(const std::string& line);

// Imports into the server's data under `root/server`, as an administrator would, the monitored
// fixture apps and a key pattern ("API_KEY": AKIA and 16 capitals or digits): the GTK fixture chat
// watched under the window class `chatClass`, and the fixture terminal. Nothing, or the error.
std::optional<std::string> importFixtureConfig(const std::string& server, const std::filesystem::path& root,
                                               const std::string& chatClass);

// Starts `agentPath` against `serverUrl` in the world under `root` (see `prepareAgentFolders`) and
// signs it in through the server's page as `user`; its tray item once the signed-in menu shows, or
// nothing with `why` set.
std::optional<std::string> startSignedInAgent(const std::string& agentPath, const std::string& serverUrl,
                                              const std::filesystem::path& root, const std::string& user,
                                              const std::string& password, TrayWatcher& watcher,
                                              std::unique_ptr<Child>& agent, std::string& why);

// Whether the agent is running with the server's `apps` monitored apps in place (it may come up
// before its first pull).
bool waitUntilProtecting(Child& agent, int apps, std::chrono::milliseconds limit = 30s);

// Whether the app the agent last saw become active, by its log, is `key` (the normalised name).
bool agentWatches(const std::string& agentLog, const std::string& key);

// Waits until the agent holds back Return in `app`, the active window: a harmless message typed
// there and sent comes out through the agent ("Content safe"). While it goes out on its own, it
// is sent again after a pause: the agent's key grab on a new window follows the window manager's
// notices, which may come after the first keys on a busy machine. Leaves a sent message behind.
bool waitUntilIntercepting(desktop_test::FixtureApp& app, desktop_test::User& user, Child& agent);

// Clicks the prompt's control titled `title` where it shows, as a person does; the moment of the
// click, or nothing when no such control showed within `limit`.
std::optional<std::chrono::steady_clock::time_point> pressPromptControl(pid_t agent, const std::string& title,
                                                                        std::chrono::milliseconds limit = 15s);

// The titles of the notifications the test desktop's notification server was sent so far.
std::vector<std::string> notificationTitles();

// The server's incident rows (`ferrowline-server incidents list`), or null when it cannot say.
nlohmann::json serverIncidents(const std::string& server, const std::filesystem::path& root);

}  // namespace fl::shell_test
