#include "shell_harness.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <signal.h>

namespace fl::shell_test {
namespace {

namespace fs = std::filesystem;

const std::string PASSWORD = "Ferrowline-Desktop-Test-1";

bool contains(const std::vector<std::string>& labels, const std::string& label) {
    return std::find(labels.begin(), labels.end(), label) != labels.end();
}

std::string joined(const std::vector<std::string>& labels) {
    std::string out;
    for (const auto& l : labels) out += "[" + l + "]";
    return out;
}

// One server with one account, and the agent's private folders, per test.
class ShellDesktop : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        root_ = fs::path(FL_TEST_CACHE) / name;
        prepareAgentFolders(root_);
        std::string why;
        const auto url = startServerWithAccount(FL_SERVER, root_, "tester", PASSWORD, server_, why);
        ASSERT_TRUE(url) << why;
        serverUrl_ = *url;
    }

    void TearDown() override {
        agent_.reset();
        server_.reset();
    }

    std::map<std::string, std::string> agentEnvironment() { return shell_test::agentEnvironment(root_, alertAnswers_); }

    void startAgent(std::vector<std::string> arguments = {}, const std::string& executable = FL_AGENT) {
        arguments.insert(arguments.begin(), executable);
        agent_ = std::make_unique<Child>(arguments, agentEnvironment(), root_ / "agent.log");
        ASSERT_TRUE(waitFor([&] { return fs::exists(runtimeDir() / "ferrowline.socket") || !agent_->running(); }))
            << agent_->output();
        ASSERT_TRUE(agent_->running()) << agent_->output();
        // Up when its dashboard is: launching has finished by then (signals are watched).
        ASSERT_TRUE(waitFor([] { return mappedWindowNamed("Ferrowline").has_value(); })) << agent_->output();
    }

    // A second start of the program, handing its arguments to the running one.
    int secondStart(const std::vector<std::string>& arguments) {
        std::vector<std::string> argv{FL_AGENT};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return run(argv, agentEnvironment()).first;
    }

    // The deep link the server's page hands the browser after the form is submitted (with `state`
    // when given).
    std::string submitSignInForm(const std::string& state = "") {
        return signInAsBrowser(serverUrl_, "tester", PASSWORD, state, root_ / "cookies.txt");
    }

    static fs::path runtimeDir() { return std::getenv("XDG_RUNTIME_DIR"); }
    std::string alerts() { return readFile(root_ / "alerts.jsonl"); }
    std::string opened() { return readFile(root_ / "opened.txt"); }

    // The agent's tray item, once it registered with our watcher.
    std::string trayItem(TrayWatcher& watcher) {
        EXPECT_TRUE(waitFor([&] { return !watcher.items().empty(); })) << agent_->output();
        return watcher.items().empty() ? "" : watcher.items().back();
    }

    bool menuShows(TrayWatcher& watcher, const std::string& item, const std::string& label) {
        return waitFor([&] { return contains(watcher.menuLabels(item), label); });
    }

    fs::path root_;
    std::string serverUrl_;
    std::string alertAnswers_;
    std::unique_ptr<Child> server_;
    std::unique_ptr<Child> agent_;
};

TEST_F(ShellDesktop, TrayMenuSignedOutThenAForwardedLinkSignsInWithoutTakingTheFocus) {
    TrayWatcher watcher;
    startAgent({"--server", serverUrl_});
    const std::string item = trayItem(watcher);
    ASSERT_FALSE(item.empty());
    ASSERT_TRUE(menuShows(watcher, item, "Login")) << joined(watcher.menuLabels(item));
    const auto signedOut = watcher.menuLabels(item);
    EXPECT_TRUE(contains(signedOut, "Ferrowline \u2014 Logged out")) << joined(signedOut);
    EXPECT_TRUE(contains(signedOut, "Open Ferrowline"));
    EXPECT_TRUE(contains(signedOut, "Quit"));
    EXPECT_FALSE(contains(signedOut, "Logout"));

    // The dashboard is up and has the focus; the status pill must not take it.
    ASSERT_TRUE(waitFor([] {
        const auto dashboard = mappedWindowNamed("Ferrowline");
        return dashboard && activeWindow() == *dashboard;
    }));
    const unsigned long focused = activeWindow();

    // A link nobody asked for (no state): ignored without a question, and the user is told.
    const std::string planted = submitSignInForm();
    ASSERT_TRUE(planted.starts_with("ferrowline://auth?token=")) << planted;
    EXPECT_EQ(secondStart({planted}), 0);
    ASSERT_TRUE(waitFor([&] { return agent_->output().find("[DeepLink] Ignored a sign-in link") != std::string::npos; }))
        << agent_->output();
    EXPECT_TRUE(waitFor([] { return readFile(std::getenv("FL_NOTIFY_LOG")).find("Sign-in link ignored") != std::string::npos; }));
    EXPECT_TRUE(alerts().empty()) << alerts();
    EXPECT_TRUE(contains(watcher.menuLabels(item), "Login"));

    // The user's own sign-in from the tray: its link brings the state back and is used.
    ASSERT_TRUE(watcher.click(item, "Login"));
    const std::string state = openedSignInState(root_, serverUrl_);
    ASSERT_FALSE(state.empty()) << opened();
    EXPECT_EQ(secondStart({submitSignInForm(state)}), 0);
    ASSERT_TRUE(menuShows(watcher, item, "Logout")) << joined(watcher.menuLabels(item)) << agent_->output();
    const auto signedIn = watcher.menuLabels(item);
    EXPECT_TRUE(contains(signedIn, "Send Secret Securely\tCtrl+Alt+Super+G")) << joined(signedIn);
    EXPECT_FALSE(contains(signedIn, "Login"));

    ASSERT_TRUE(waitFor([] { return mappedWindowNamed("Ferrowline Status").has_value(); })) << agent_->output();
    EXPECT_EQ(activeWindow(), focused);

    // Signed in, a planted link leaves the session alone and a card in the menu to sign in anew.
    EXPECT_EQ(secondStart({planted}), 0);
    EXPECT_TRUE(menuShows(watcher, item, "\u26a0 Sign-in link ignored \u2014 Sign In")) << joined(watcher.menuLabels(item));
    EXPECT_TRUE(contains(watcher.menuLabels(item), "Logout"));
    EXPECT_TRUE(alerts().empty()) << alerts();

    // SIGTERM ends the program within seconds, the engine with it.
    agent_->signal(SIGTERM);
    EXPECT_TRUE(agent_->wait(10s).has_value());
    EXPECT_TRUE(waitFor([] { return processesOf(FL_ENGINE).empty(); }, 10s));
    EXPECT_FALSE(fs::exists(runtimeDir() / "ferrowline.socket"));
}

TEST_F(ShellDesktop, SignInThroughTheBrowserPageWithTheAdministratorsServer) {
    // The user's file points elsewhere; the administrator's wins.
    std::ofstream(root_ / "config" / "Ferrowline" / "config.json")
        << R"({"ApiDomainUrl": "http://127.0.0.1:9", "DashboardUrl": "http://127.0.0.1:9"})";
    fs::create_directories(root_ / "config" / "Ferrowline");
    std::ofstream(root_ / "config" / "Ferrowline" / "config.json")
        << R"({"ApiDomainUrl": "http://127.0.0.1:9", "DashboardUrl": "http://127.0.0.1:9"})";
    std::ofstream(root_ / "etc" / "config.json")
        << nlohmann::json{{"ApiDomainUrl", serverUrl_}, {"DashboardUrl", serverUrl_}}.dump();
    TrayWatcher watcher;
    startAgent();
    const std::string item = trayItem(watcher);

    EXPECT_EQ(secondStart({"--sign-in"}), 0);
    ASSERT_TRUE(waitFor([&] { return !opened().empty(); })) << agent_->output();
    const std::string page = opened().substr(0, opened().find('\n'));
    const std::string prefix = serverUrl_ + "/api/auth/login?state=";
    ASSERT_TRUE(page.starts_with(prefix)) << page;
    const std::string state = page.substr(prefix.size());
    EXPECT_EQ(state.size(), 32u);

    const std::string link = submitSignInForm(state);
    ASSERT_TRUE(link.starts_with("ferrowline://auth?token=")) << link;
    EXPECT_NE(link.find("state=" + state), std::string::npos) << link;
    EXPECT_EQ(secondStart({link}), 0);
    ASSERT_TRUE(menuShows(watcher, item, "Logout")) << joined(watcher.menuLabels(item)) << agent_->output();
}

TEST_F(ShellDesktop, AnUnreadableAdministratorFileIsReportedAndKeepsTheBuiltServerOverTheServerOption) {
    fs::create_directories(root_ / "config" / "Ferrowline");
    std::ofstream(root_ / "config" / "Ferrowline" / "config.json") << R"({"ApiDomainUrl": 8787})";
    std::ofstream(root_ / "etc" / "config.json") << R"({"ApiDomainUrl": )";
    startAgent({"--server", serverUrl_});
    ASSERT_TRUE(waitFor([&] {
        return agent_->output().find("[Config] " + (root_ / "etc" / "config.json").string() + ": not valid JSON; ignored") !=
               std::string::npos;
    })) << agent_->output();
    EXPECT_NE(agent_->output().find("\"ApiDomainUrl\" should be a string, not a number; ignored"), std::string::npos);
    // What the administrator meant to set is unknown: the server address is the built one, not the
    // one this run was given.
    const auto built = nlohmann::json::parse(readFile(fs::path(FL_AGENT).parent_path().parent_path() / "Resources" / "Info.json"));
    const std::string builtUrl = built.at("ApiDomainUrl").get<std::string>();
    EXPECT_EQ(secondStart({"--sign-in"}), 0);
    ASSERT_TRUE(waitFor([&] { return !opened().empty(); }));
    EXPECT_TRUE(opened().starts_with(builtUrl + "/api/auth/login?state=")) << opened();
}

TEST_F(ShellDesktop, SigusrOneStartsANewInstanceAndTheOldOneEndsThenSigintEndsIt) {
    startAgent({"--server", serverUrl_});
    const pid_t old = agent_->pid();
    agent_->signal(SIGUSR1);
    EXPECT_EQ(agent_->wait(10s), std::optional<int>(0)) << agent_->output();
    pid_t fresh = 0;
    ASSERT_TRUE(waitFor([&] {
        for (pid_t p : processesOf(FL_AGENT))
            if (p != old) fresh = p;
        return fresh != 0 && fs::exists(runtimeDir() / "ferrowline.socket");
    })) << agent_->output();
    // The new instance is the one that answers now, on the same server.
    EXPECT_EQ(secondStart({"--sign-in"}), 0);
    EXPECT_TRUE(waitFor([&] { return opened().starts_with(serverUrl_ + "/api/auth/login?state="); })) << opened();
    // Ctrl-C in a terminal ends it like SIGTERM.
    ::kill(fresh, SIGINT);
    EXPECT_TRUE(waitFor([&] { return processesOf(FL_AGENT).empty(); }, 10s));
    EXPECT_TRUE(waitFor([] { return processesOf(FL_ENGINE).empty(); }, 10s));
}

TEST_F(ShellDesktop, AFatalStopShowsItsAlertAndEndsTheProgramLeavingNothingBehind) {
    // A bundle without its engine: protection cannot start, whatever else is built.
    const fs::path bundle = root_ / "bundle";
    fs::create_directories(bundle / "bin");
    fs::create_directories(bundle / "Resources");
    fs::copy_file(FL_AGENT, bundle / "bin" / "ferrowline");
    fs::copy_file(fs::path(FL_AGENT).parent_path().parent_path() / "Resources" / "Info.json",
                  bundle / "Resources" / "Info.json");
    alertAnswers_ = "Protection Disabled=0";
    startAgent({"--server", serverUrl_}, (bundle / "bin" / "ferrowline").string());

    EXPECT_EQ(secondStart({"--sign-in"}), 0);
    const std::string state = openedSignInState(root_, serverUrl_);
    ASSERT_FALSE(state.empty()) << opened();
    const std::string link = submitSignInForm(state);
    ASSERT_TRUE(link.starts_with("ferrowline://auth?token=")) << link;
    EXPECT_EQ(secondStart({link}), 0);
    EXPECT_EQ(agent_->wait(30s), std::optional<int>(0)) << agent_->output();
    EXPECT_NE(alerts().find("\"title\":\"Protection Disabled\""), std::string::npos) << alerts();
    EXPECT_TRUE(processesOf(bundle / "bin" / "ferrowline").empty());
    EXPECT_FALSE(mappedWindowNamed("Ferrowline").has_value());
    EXPECT_FALSE(fs::exists(runtimeDir() / "ferrowline.socket"));
}

// The fatal alert asks "Quit" or "Restart" and has no escape button, so it refuses a plain request
// to close: SIGTERM and SIGINT must still end the program at once, and the unanswered question
// must not count as "Restart".
TEST_F(ShellDesktop, ASignalWhileTheFatalAlertWaitsEndsTheProgramWithoutARestart) {
    for (int sig : {SIGTERM, SIGINT}) {
        const fs::path bundle = root_ / ("bundle-" + std::to_string(sig));
        fs::create_directories(bundle / "bin");
        fs::create_directories(bundle / "Resources");
        fs::copy_file(FL_AGENT, bundle / "bin" / "ferrowline");
        fs::copy_file(fs::path(FL_AGENT).parent_path().parent_path() / "Resources" / "Info.json",
                      bundle / "Resources" / "Info.json");
        fs::remove(root_ / "alerts.jsonl");
        startAgent({"--server", serverUrl_}, (bundle / "bin" / "ferrowline").string());
        // Signed in the first time; the second start restores that session from the keyring.
        if (sig == SIGTERM) {
            EXPECT_EQ(secondStart({"--sign-in"}), 0);
            const std::string state = openedSignInState(root_, serverUrl_);
            ASSERT_FALSE(state.empty()) << opened();
            EXPECT_EQ(secondStart({submitSignInForm(state)}), 0);
        }
        ASSERT_TRUE(waitFor([&] { return alerts().find("\"title\":\"Protection Disabled\"") != std::string::npos; }))
            << agent_->output();

        const auto signalled = std::chrono::steady_clock::now();
        agent_->signal(sig);
        const auto status = agent_->wait(5s);
        ASSERT_TRUE(status.has_value()) << "still running 5 s after the signal\n" << agent_->output();
        std::printf("figure: signal_%d_with_fatal_alert_exit_ms=%.1f\n", sig,
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - signalled).count());
        EXPECT_EQ(*status, 0);
        EXPECT_TRUE(processesOf(bundle / "bin" / "ferrowline").empty()) << "restarted";
        EXPECT_FALSE(fs::exists(runtimeDir() / "ferrowline.socket"));
    }
}

}  // namespace
}  // namespace fl::shell_test
