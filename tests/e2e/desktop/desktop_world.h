#pragma once

// One employee's desktop for a test: the server with an account, the real `ferrowline` program
// pointed at it and signed in as a user does it, the fixture apps, and what the tests read back
// (the agent's console, the server's records, grabs held on the X server, processes left).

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

#include <sys/types.h>

namespace fl::e2e {

using namespace std::chrono_literals;
using shell_test::Child;
using shell_test::waitFor;

// A secret of the organisation's own rule (the engine's patterns do not know it) and one the
// engine finds by itself.
inline constexpr const char* RULE_SECRET = "AKIAQ7R2M5X9T3W8L4ZB";
inline constexpr const char* ENGINE_SECRET = "sk_live_51H8xYzAbCdEfGhIjKlMnOpQrStUv";

// `ferrowline-server` with a data folder of its own and one account, stoppable and restartable on
// the same address (the agent keeps the address it was given).
class ServerUnderTest {
public:
    ServerUnderTest(std::filesystem::path root, std::string user, std::string password);
    ~ServerUnderTest();

    bool start(std::string& why);
    void stop();
    bool restart(std::string& why);
    const std::string& url() const { return url_; }
    // `incidents list --json` (or devices, telemetry), as the administrator reads it.
    nlohmann::json list(const std::string& what) const;
    // `config import` of a document with the sections to replace.
    bool import(const nlohmann::json& sections, std::string& why) const;

    const std::string user;
    const std::string password;

private:
    std::filesystem::path root_;
    std::string url_;
    std::unique_ptr<Child> process_;
};

// A point in the agent's console: what came after it.
struct ConsoleMark {
    std::size_t offset = 0;
};

class DesktopWorld {
public:
    // Everything under the build's test cache in a folder named `name`, or after the running test.
    explicit DesktopWorld(const std::string& name = "");
    // Everything under `root` (a benchmark's temporary folder).
    DesktopWorld(const std::string& name, std::filesystem::path root);
    ~DesktopWorld();

    ServerUnderTest& server() { return *server_; }
    const std::filesystem::path& root() const { return root_; }

    // Starts the server (with the organisation's key rule and `sections` imported over its
    // defaults) and the program with `--server`, signs in through the server's page and the
    // registered link handler, and waits until protection runs with the server's policies. Empty,
    // or why not.
    std::string startSignedIn(const nlohmann::json& sections = nlohmann::json::object());
    Child& agent() { return *agent_; }
    std::map<std::string, std::string> environment() const;

    std::string console() const;
    ConsoleMark mark() const { return {console().size()}; }
    bool waitConsole(const std::string& needle, ConsoleMark from = {}, std::chrono::milliseconds limit = 20s) const;
    std::size_t consoleCount(const std::string& needle, ConsoleMark from = {}) const;

    // The engine processes the agent started (its children running the engine binary).
    std::vector<pid_t> engines() const;
    // Stops the agent as the session's end does (SIGTERM) and waits for it; its exit status.
    std::optional<int> terminateAgent();

    // Brings a fixture app (or any app's window) forward and waits until the agent watches it and
    // holds its Return.
    bool bringForward(desktop_test::FixtureApp& app, const std::string& agentName);
    bool bringForward(unsigned long window, const std::string& agentName);

private:
    std::filesystem::path root_;
    std::unique_ptr<ServerUnderTest> server_;
    std::unique_ptr<Child> agent_;
    std::vector<pid_t> enginesSeen_;
};

// A fixture app started under another window class (GTK's --class), so that the agent takes it
// for the application of that name.
std::unique_ptr<desktop_test::FixtureApp> startPosingAs(const std::filesystem::path& root, const std::string& binary,
                                                        const std::string& windowClass);

// Clicks the button named `name` in the program's prompt, found through its accessibility interface.
bool pressPromptButton(const std::string& name);
// Clicks the button named `name` in any of the program's windows, where it is on the screen.
bool pressProgramButton(const std::string& name);

// Clicks the button named `name` in the application with this pid, where it is on the screen:
// centred across, `down` of the way from its top edge.
bool clickAppButton(pid_t pid, const std::string& name, double down = 0.5);
// Asks for a new client size of a top-level window and waits until it has it.
bool resizeWindow(unsigned long window, int width, int height);

// The main window's sign-in button as the accessibility interface names it.
inline constexpr const char* SIGN_IN_BUTTON = "Login with SSO  \u2197";

// Makes a recorder of the pages it is asked to open (in `root`/opened.txt) the default web browser
// of the desktop user whose folders `shell_test::prepareAgentFolders` made under `root`.
void installDefaultBrowser(const std::filesystem::path& root);

// Signs in on the server's sign-in `page` in headless Chromium as a person does (keyboard), and
// hands the link the page gives to xdg-open in `environment`, as a browser does with links of
// another program. Empty, or why not.
std::string signInOnPage(const std::string& page, const std::string& user, const std::string& password,
                         const std::map<std::string, std::string>& environment);

// Types as a person does: Shift held for capitals and the characters above the digits.
void typeAsPerson(desktop_test::User& user, const std::string& text);

// The fixture's log: the timestamp (µs, same clock as steady_clock) of a line.
std::optional<std::chrono::steady_clock::time_point> lineTime(const std::string& line);

// True when some client holds a passive grab of Return on `window` (under any modifiers): a grab
// of our own there is then refused.
bool returnGrabbed(unsigned long window);
// True when some client holds the secure-share shortcut (Ctrl+Alt+Super+G) on the root window.
bool shortcutGrabbed();

// Has the X server close the connection of the client that owns `window` (XKillClient).
bool killClientOf(unsigned long window);

// The prompt's window, when mapped.
std::optional<unsigned long> promptWindow();
// Clicks the prompt's "Close", found by its name.
bool closePrompt(desktop_test::User& user);

// The title of a tray item's tooltip (org.kde.StatusNotifierItem ToolTip).
std::string trayToolTip(const std::string& item);

// Resident memory of a process in KiB.
long residentKiB(pid_t pid);
// Whether any process still runs with this pid (a zombie counts as gone).
bool alive(pid_t pid);

}  // namespace fl::e2e
