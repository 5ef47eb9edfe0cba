// `make run` on a machine with a desktop: scripts/run-local starts the server, the program and its
// engine, prints the account it made and opens the sign-in page in the default browser; the user
// signs in there and is protected; Ctrl-C ends everything it started. Its own test desktop.

#include "desktop_world.h"

#include <gtest/gtest.h>

#include <X11/keysym.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

namespace fl::e2e {
namespace {

namespace fs = std::filesystem;

// A port nobody listens on right now (the kernel's pick for a socket bound to port 0).
int freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    int port = -1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

// The session id of a process (field 6 of /proc/<pid>/stat), or -1.
pid_t sessionOf(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t parent = 0, group = 0, session = -1;
    rest >> state >> parent >> group >> session;
    return session;
}

// Processes running `binary` that belong to the session `session`.
std::vector<pid_t> inSession(const std::string& binary, pid_t session) {
    std::vector<pid_t> out;
    for (pid_t pid : shell_test::processesOf(binary))
        if (sessionOf(pid) == session && alive(pid)) out.push_back(pid);
    return out;
}

TEST(MakeRun, StartsEverythingOpensTheSignInPageProtectsAfterSignInAndCtrlCEndsItAll) {
    const fs::path root = fs::path(FL_TEST_CACHE) / "MakeRun";
    fs::remove_all(root);
    for (const char* d : {"home", "config", "data", "cache", "state", "bin"}) fs::create_directories(root / d);
    installDefaultBrowser(root);
    const int port = freePort();
    ASSERT_GT(port, 0);
    const std::string address = "127.0.0.1:" + std::to_string(port);
    const std::map<std::string, std::string> environment{
        {"HOME", (root / "home").string()},           {"XDG_CONFIG_HOME", (root / "config").string()},
        {"XDG_DATA_HOME", (root / "data").string()},  {"XDG_CACHE_HOME", (root / "cache").string()},
        {"XDG_STATE_HOME", (root / "state").string()}, {"USER", "employee"},
        {"FL_RUN_LOCAL_LISTEN", address}, {"FL_RUN_LOCAL_BROWSER", "0"}};

    // In a session of its own, so that Ctrl-C reaches the script's whole process group as a
    // terminal sends it.
    Child script({"/usr/bin/setsid", FL_RUN_LOCAL, FL_BUILD_DIR}, environment, root / "run-local.log");
    const pid_t session = script.pid();

    // The account it made, printed once.
    std::smatch account;
    const std::regex printed("user (\\S+) added\\npassword: (\\S+)\\n");
    std::string output;
    ASSERT_TRUE(waitFor([&] {
        output = script.output();
        return std::regex_search(output, account, printed);
    }, 60s)) << output;
    const std::string user = account[1];
    const std::string password = account[2];
    EXPECT_EQ(user, "employee");

    // No session stored yet: the sign-in page opens in the default browser.
    const std::string loginPage = "http://" + address + "/api/auth/login";
    std::string page;
    ASSERT_TRUE(waitFor([&] {
        std::istringstream lines(shell_test::readFile(root / "opened.txt"));
        for (std::string line; std::getline(lines, line);)
            if (line.starts_with(loginPage)) page = line;
        return !page.empty();
    }, 60s)) << script.output();
    EXPECT_NE(page.find("state="), std::string::npos) << page;

    const std::string failed = signInOnPage(page, user, password, environment);
    ASSERT_TRUE(failed.empty()) << failed << "\n" << script.output();
    ASSERT_TRUE(waitFor([&] {
        return script.output().find("Fully Operational with verified security policies.") != std::string::npos;
    }, 120s)) << script.output();
    EXPECT_EQ(script.output().find("[DeepLink] Ignored a sign-in link"), std::string::npos) << script.output();

    std::vector<pid_t> servers = inSession(FL_SERVER, session);
    std::vector<pid_t> agents = inSession(FL_AGENT, session);
    std::vector<pid_t> engines;
    ASSERT_TRUE(waitFor([&] { return !(engines = inSession(FL_ENGINE, session)).empty(); })) << script.output();
    EXPECT_EQ(servers.size(), 1u);
    EXPECT_EQ(agents.size(), 1u);

    // Protected: a secret typed into a monitored chat is held back and the prompt appears.
    {
        desktop_test::FixtureApp chat("fl-fixture-chat-gtk");
        ASSERT_TRUE(chat.started()) << chat.startError();
        desktop_test::User person;
        ASSERT_TRUE(person.activate(chat.window()));
        ASSERT_TRUE(waitFor([&] { return returnGrabbed(chat.window()); }, 20s)) << script.output();
        const std::string text = "the key is " + std::string(ENGINE_SECRET);
        typeAsPerson(person, text);
        ASSERT_TRUE(chat.waitForLine("changed text=\"" + text + "\""));
        person.key(XK_Return);
        ASSERT_TRUE(waitFor([] { return promptWindow().has_value(); })) << script.output();
        EXPECT_EQ(chat.countLines("activate text="), 0);
        EXPECT_TRUE(closePrompt(person));
    }

    // Ctrl-C: the script ends, and with it everything it started.
    ASSERT_EQ(::kill(-session, SIGINT), 0);
    ASSERT_TRUE(script.wait(60s).has_value()) << script.output();
    for (const std::vector<pid_t>* group : {&servers, &agents, &engines}) {
        for (pid_t pid : *group) EXPECT_TRUE(waitFor([pid] { return !alive(pid); }, 20s)) << "pid " << pid << " is left";
    }
    EXPECT_TRUE(inSession(FL_SERVER, session).empty());
    EXPECT_TRUE(inSession(FL_AGENT, session).empty());
    EXPECT_TRUE(inSession(FL_ENGINE, session).empty());
}

}  // namespace
}  // namespace fl::e2e
