// The product when something breaks under it on the desktop: the engine killed or hung while a
// submission is held back, the agent itself told to stop, and its display gone. Each time the
// user's message goes out exactly once, the keyboard is never held long, and the product protects
// again afterwards or leaves nothing behind.

#include "desktop_world.h"

#include <gtest/gtest.h>

// After gtest: Xlib's macros (None, Bool...) clash with it.
#include "linux/x11_connection.h"

#include <X11/extensions/XRes.h>
#include <X11/keysym.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <signal.h>

namespace fl::e2e {
namespace {

namespace fs = std::filesystem;

double millis(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

class Faults : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string why = world_.startSignedIn();
        ASSERT_TRUE(why.empty()) << why;
        chat_ = std::make_unique<desktop_test::FixtureApp>("fl-fixture-chat-gtk");
        ASSERT_TRUE(chat_->started()) << chat_->startError();
        ASSERT_TRUE(world_.bringForward(*chat_, "ferrowline chat gtk")) << world_.console();
    }

    // Types `text`, presses Return and, right behind it, Shift (which changes nothing in the
    // field): Shift reaches the window only once the keyboard is free again. The time Return was
    // pressed and how long the keyboard was held.
    std::pair<std::chrono::steady_clock::time_point, double> sendWatchingTheKeyboard(const std::string& text) {
        desktop_test::User user;
        const std::size_t from = chat_->lineCount();
        typeAsPerson(user, text);
        EXPECT_TRUE(chat_->waitForLine("changed text=\"" + text + "\"", from));
        const std::size_t before = chat_->lineCount();
        const auto pressed = std::chrono::steady_clock::now();
        user.key(XK_Return);
        const auto shifted = std::chrono::steady_clock::now();
        user.key(XK_Shift_L);
        const auto arrived = chat_->waitForLine("keydown keysym=Shift_L", before);
        EXPECT_TRUE(arrived) << "the keyboard stayed held";
        const double freeze = arrived ? millis(*lineTime(*arrived) - shifted) : -1;
        std::printf("figure: keyboard_freeze_ms=%.1f\n", freeze);
        return {pressed, freeze};
    }

    // The message went out, once: another one behind it is out too, and the first was not repeated.
    void expectSentOnce(const std::string& text) {
        desktop_test::User user;
        const std::string marker = "and that is all";
        const std::size_t from = chat_->lineCount();
        typeAsPerson(user, marker);
        ASSERT_TRUE(chat_->waitForLine("changed text=\"" + marker + "\"", from));
        user.key(XK_Return);
        ASSERT_TRUE(chat_->waitForLine("activate text=\"" + marker + "\"", from, std::chrono::seconds(10)))
            << world_.console();
        EXPECT_EQ(chat_->countLines("activate text=\"" + text + "\""), 1);
    }

    // Protection holds a secret back again.
    void expectProtected() {
        desktop_test::User user;
        const std::string text = "the key is " + std::string(ENGINE_SECRET);
        const std::size_t from = chat_->lineCount();
        typeAsPerson(user, text);
        ASSERT_TRUE(chat_->waitForLine("changed text=\"" + text + "\"", from));
        user.key(XK_Return);
        ASSERT_TRUE(waitFor([] { return promptWindow().has_value(); })) << world_.console();
        EXPECT_EQ(chat_->countLines("activate text=\"" + text + "\""), 0);
        EXPECT_TRUE(closePrompt(user)) << world_.console();
    }

    // Holds the engine still and presses Return on a clean message: it stays held while the
    // agent waits for the engine's answer.
    std::pair<std::chrono::steady_clock::time_point, double> holdASubmissionWithTheEngineStopped(pid_t engine,
                                                                                                 const std::string& text) {
        ::kill(engine, SIGSTOP);
        const ConsoleMark before = world_.mark();
        auto sent = sendWatchingTheKeyboard(text);
        EXPECT_TRUE(world_.waitConsole("Using regular extraction", before)) << world_.console();
        return sent;
    }

    // The tray's host, there before the program starts so that it shows its icon and menu.
    shell_test::TrayWatcher tray_;
    DesktopWorld world_;
    std::unique_ptr<desktop_test::FixtureApp> chat_;
};

// Whether the program's tray icon says `text` (its tooltip, as the panel shows it on hover).
bool trayShows(shell_test::TrayWatcher& tray, const std::string& text) {
    const auto items = tray.items();
    return !items.empty() && trayToolTip(items.back()).find(text) != std::string::npos;
}

TEST_F(Faults, TheEngineKilledWhileASubmissionIsHeldLetsItThroughOnceAndComesBack) {
    const auto engines = world_.engines();
    ASSERT_EQ(engines.size(), 1u) << world_.console();
    const std::string text = "deploy at five, not before";
    const auto [pressed, freeze] = holdASubmissionWithTheEngineStopped(engines[0], text);
    const ConsoleMark killed = world_.mark();
    ::kill(engines[0], SIGKILL);

    // Let through, once, within the agent's deadline for a decision.
    const auto sent = chat_->waitForLine("activate text=\"" + text + "\"", 0, std::chrono::seconds(10));
    ASSERT_TRUE(sent) << world_.console();
    const double heldFor = millis(*lineTime(*sent) - pressed);
    std::printf("figure: engine_killed_let_through_ms=%.1f\n", heldFor);
    EXPECT_LT(heldFor, 2500.0);
    expectSentOnce(text);

    // The agent says protection is degraded, starts a new engine and protects again.
    EXPECT_TRUE(world_.waitConsole("Detection engine stopped unexpectedly", killed)) << world_.console();
    EXPECT_TRUE(waitFor([&] { return trayShows(tray_, "Degraded: engine restarting"); })) << world_.console();
    ASSERT_TRUE(world_.waitConsole("Detection engine is back; protection restored.", killed, 60s)) << world_.console();
    const auto now = world_.engines();
    ASSERT_EQ(now.size(), 1u);
    EXPECT_NE(now[0], engines[0]);
    EXPECT_TRUE(waitFor([&] { return !trayShows(tray_, "Degraded: engine restarting"); }));
    expectProtected();
}

TEST_F(Faults, AHungEngineDoesNotHoldTheSubmissionOrTheKeyboard) {
    const auto engines = world_.engines();
    ASSERT_EQ(engines.size(), 1u) << world_.console();
    const std::string text = "the build is green again";
    const ConsoleMark stoppedAt = world_.mark();
    const auto [pressed, freeze] = holdASubmissionWithTheEngineStopped(engines[0], text);

    const auto sent = chat_->waitForLine("activate text=\"" + text + "\"", 0, std::chrono::seconds(10));
    ASSERT_TRUE(sent) << world_.console();
    const double heldFor = millis(*lineTime(*sent) - pressed);
    std::printf("figure: engine_hung_let_through_ms=%.1f\n", heldFor);
    // The scan gives up after 2 s; a scan that began late (a busy machine slows reading the
    // field) is cut by the decision's own 2.5 s deadline instead, and the Return follows it.
    EXPECT_LT(heldFor, 3000.0) << world_.console();
    expectSentOnce(text);

    // The agent does not go on letting everything out unscanned: the engine that answers neither
    // the scan nor its health check is ended, protection shows as degraded and a new engine starts.
    ASSERT_TRUE(world_.waitConsole("Engine answers neither scans nor health checks; killing it to restart", stoppedAt))
        << world_.console();
    EXPECT_TRUE(waitFor([&] { return trayShows(tray_, "Degraded: engine restarting"); })) << world_.console();
    ASSERT_TRUE(world_.waitConsole("Detection engine is back; protection restored.", stoppedAt, 60s))
        << world_.console();
    const auto now = world_.engines();
    ASSERT_EQ(now.size(), 1u);
    EXPECT_NE(now[0], engines[0]);
    EXPECT_TRUE(waitFor([&] { return !trayShows(tray_, "Degraded: engine restarting"); }));
    expectProtected();
}

// Off until the agent meets this case: with the app stopped, its accessibility calls hold the
// agent's main thread for about 10 s (the 2.5 s decision deadline fires only then), and the
// fail-open Return never reaches the app once it runs again.
TEST_F(Faults, AMonitoredAppThatStopsAnsweringNeitherHoldsItsReturnNorTheDesktop) {
    desktop_test::User user;
    const std::string text = "are you still there";
    typeAsPerson(user, text);
    ASSERT_TRUE(chat_->waitForLine("changed text=\"" + text + "\""));
    // The app stops answering anyone (its accessibility included), then the user presses Return.
    chat_->stop();
    const ConsoleMark before = world_.mark();
    const auto pressed = std::chrono::steady_clock::now();
    user.key(XK_Return);
    // The agent decides within its deadline and lets the Return go to the app.
    ASSERT_TRUE(world_.waitConsole("Injected Enter to PID " + std::to_string(chat_->pid()), before, 10s))
        << world_.console();
    const double decided = millis(std::chrono::steady_clock::now() - pressed);
    std::printf("figure: stopped_app_return_decided_ms=%.1f\n", decided);
    // The decision's deadline is 2.5 s, and the search for the focused field ends its 40 pauses of
    // 50 ms even past it; the app's silence itself costs one time-out, not one per call (it used
    // to hold the agent for more than 10 s).
    EXPECT_LT(decided, 2500.0 + 2000.0) << "the decision's deadline plus the focus search's own pauses";

    // Meanwhile the rest of the desktop is not blocked: another app takes the user's keys and Return.
    desktop_test::FixtureApp other("fl-fixture-chat-qt");
    ASSERT_TRUE(other.started()) << other.startError();
    ASSERT_TRUE(user.activate(other.window()));
    const std::size_t from = other.lineCount();
    typeAsPerson(user, "elsewhere");
    ASSERT_TRUE(other.waitForLine("changed text=\"elsewhere\"", from));
    user.key(XK_Return);
    EXPECT_TRUE(other.waitForLine("activate text=\"elsewhere\"", from)) << world_.console();

    // The app answers again: the held message arrives once.
    chat_->cont();
    EXPECT_TRUE(chat_->waitForLine("activate text=\"" + text + "\"")) << world_.console();
    EXPECT_EQ(chat_->countLines("activate text=\"" + text + "\""), 1);
}

// What the program says and how it ends when its display goes away: its own stop (not just the
// toolkit's exit(1)), and the status that asks the session to start it again.
constexpr const char* DISPLAY_LOST_LINE = "[App] The display connection was lost: stopping protection.";
constexpr int DISPLAY_LOST_STATUS = 75;

// The agent's folder for secret files.
fs::path secretFolder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    return runtime ? fs::path(runtime) / "ferrowline-secrets" : fs::path();
}

bool secretFolderEmpty() {
    const fs::path secrets = secretFolder();
    std::error_code ec;
    return !secrets.empty() && (!fs::exists(secrets, ec) || fs::is_empty(secrets, ec));
}

// A secret file of a rewritten command not run yet, as an earlier run of the agent left it: the
// agent takes it over when it starts (it is too young to be swept then). Never left for the tests
// after this one, whatever happens.
struct PendingSecretFile {
    fs::path path;
    explicit PendingSecretFile(const std::string& name) {
        const fs::path secrets = secretFolder();
        if (secrets.empty()) return;
        fs::create_directories(secrets);
        fs::permissions(secrets, fs::perms::owner_all);
        path = secrets / name;
        std::ofstream(path) << "s3cret";
    }
    ~PendingSecretFile() {
        std::error_code ec;
        if (!path.empty()) fs::remove(path, ec);
    }
};

TEST(AgentTerminated, TheAgentToldToStopLeavesNoEngineNoSecretFileAndNoGrab) {
    PendingSecretFile pending("fl_terminated_pending");
    ASSERT_FALSE(pending.path.empty());
    DesktopWorld world;
    const std::string why = world.startSignedIn();
    ASSERT_TRUE(why.empty()) << why;
    desktop_test::FixtureApp chat("fl-fixture-chat-gtk");
    ASSERT_TRUE(chat.started()) << chat.startError();
    ASSERT_TRUE(world.bringForward(chat, "ferrowline chat gtk")) << world.console();
    const auto engines = world.engines();
    ASSERT_EQ(engines.size(), 1u) << world.console();
    ASSERT_TRUE(returnGrabbed(chat.window()));
    ASSERT_TRUE(shortcutGrabbed());
    ASSERT_TRUE(fs::exists(pending.path)) << "swept at the start";

    const auto status = world.terminateAgent();
    ASSERT_TRUE(status.has_value()) << "the agent did not stop\n" << world.console();
    EXPECT_EQ(*status, 0) << world.console();
    EXPECT_TRUE(waitFor([&] { return !alive(engines[0]); })) << "the engine outlived the agent";
    EXPECT_FALSE(returnGrabbed(chat.window()));
    EXPECT_FALSE(shortcutGrabbed());
    // Nothing would sweep it once the agent is gone.
    EXPECT_FALSE(fs::exists(pending.path)) << world.console();
    EXPECT_TRUE(secretFolderEmpty());

    // The user's keys reach the app unheld.
    desktop_test::User user;
    const std::size_t from = chat.lineCount();
    typeAsPerson(user, "still typing");
    user.key(XK_Return);
    EXPECT_TRUE(chat.waitForLine("activate text=\"still typing\"", from));
}

// SIGTERM (the session ending) and SIGINT (Ctrl-C) while the program waits on a dialog: it ends
// within 5 s by its normal stop, the dialog's question unanswered, its engine with it.
TEST(AgentTerminated, ASignalEndsTheProgramWithinFiveSecondsWhileADialogIsOpen) {
    for (int sig : {SIGTERM, SIGINT}) {
        shell_test::TrayWatcher watcher;
        DesktopWorld world(std::string("DialogOpen") + (sig == SIGTERM ? "Term" : "Int"));
        const std::string why = world.startSignedIn();
        ASSERT_TRUE(why.empty()) << why;
        ASSERT_TRUE(waitFor([&] { return !watcher.items().empty(); })) << world.console();
        const std::string item = watcher.items().back();
        const auto engines = world.engines();
        ASSERT_EQ(engines.size(), 1u) << world.console();

        // "Check for Updates" answers with a dialog that waits for its OK.
        const fs::path alerts = world.root() / "alerts.jsonl";
        ASSERT_TRUE(waitFor([&] { return watcher.click(item, "Check for Updates"); })) << world.console();
        ASSERT_TRUE(waitFor([&] { return !shell_test::readFile(alerts).empty(); })) << world.console();
        ASSERT_TRUE(waitFor([] { return shell_test::mappedWindowNamed("Ferrowline").has_value(); }));

        const auto signalled = std::chrono::steady_clock::now();
        world.agent().signal(sig);
        const auto status = world.agent().wait(5s);
        ASSERT_TRUE(status.has_value()) << "still running 5 s after the signal\n" << world.console();
        std::printf("figure: signal_%d_with_dialog_exit_ms=%.1f\n", sig,
                    millis(std::chrono::steady_clock::now() - signalled));
        EXPECT_EQ(*status, 0) << world.console();
        EXPECT_NE(world.console().find("[Agent] Stopping..."), std::string::npos) << world.console();
        EXPECT_TRUE(waitFor([&] { return !alive(engines[0]); })) << "the engine outlived the agent";
        EXPECT_TRUE(shell_test::processesOf(FL_AGENT).empty()) << "a new instance was started";
    }
}

// Has the X server close every connection the process `pid` holds (the toolkit's and the agent's
// own), as when the display goes away under it.
bool killEveryClientOf(pid_t pid) {
    auto x = linux_port::XConnection::open();
    if (!x) return false;
    XResClientIdSpec all{0, XRES_CLIENT_ID_PID_MASK};
    long count = 0;
    XResClientIdValue* values = nullptr;
    int killed = 0;
    // A short-lived connection of the program may be gone by the time it is killed (BadValue): fine.
    x->trapErrors([&] {
        if (XResQueryClientIds(x->display(), 1, &all, &count, &values) != Success) return;
        for (long i = 0; i < count; ++i) {
            if (XResGetClientPid(&values[i]) != pid) continue;
            XKillClient(x->display(), values[i].spec.client);
            ++killed;
        }
    });
    if (values) XResClientIdsDestroy(count, values);
    // The toolkit's connection and at least one of the agent's own.
    return killed > 1;
}

enum class DisplayLoss { toolkitConnection, everyConnection };

// Has the X server drop the program's connections (`how`) and checks that the program stopped
// protection its own way and ended with the restart status.
void loseTheDisplay(DesktopWorld& world, DisplayLoss how) {
    const ConsoleMark before = world.mark();
    if (how == DisplayLoss::toolkitConnection) {
        const auto window = shell_test::mappedWindowNamed("Ferrowline");
        ASSERT_TRUE(window) << "the main window is not shown";
        ASSERT_TRUE(killClientOf(*window));
    } else {
        ASSERT_TRUE(killEveryClientOf(world.agent().pid()));
    }
    const auto status = world.agent().wait(20s);
    ASSERT_TRUE(status.has_value()) << "the program outlived its display\n" << world.console();
    EXPECT_EQ(*status, DISPLAY_LOST_STATUS) << world.console();
    const std::string after = world.console().substr(before.offset);
    const auto lost = after.find(DISPLAY_LOST_LINE);
    const auto stopping = after.find("[Agent] Stopping... Reason: Display connection lost");
    EXPECT_NE(lost, std::string::npos) << after;
    EXPECT_NE(stopping, std::string::npos) << after;
    EXPECT_LT(lost, stopping) << after;
    // The session restarts the program: it does not restart itself meanwhile.
    EXPECT_EQ(after.find("Attempting auto-restart"), std::string::npos) << after;
}

TEST_F(Faults, TheDisplayConnectionLostEndsTheProgramAndItsEngine) {
    const auto engines = world_.engines();
    ASSERT_EQ(engines.size(), 1u) << world_.console();
    ASSERT_TRUE(returnGrabbed(chat_->window()));
    loseTheDisplay(world_, DisplayLoss::toolkitConnection);
    EXPECT_TRUE(waitFor([&] { return !alive(engines[0]); })) << "the engine outlived the program";
    EXPECT_FALSE(returnGrabbed(chat_->window()));
    EXPECT_FALSE(shortcutGrabbed());
    EXPECT_TRUE(secretFolderEmpty());

    // The user's keys reach the app unheld.
    desktop_test::User user;
    const std::size_t from = chat_->lineCount();
    typeAsPerson(user, "no display, no agent");
    user.key(XK_Return);
    EXPECT_TRUE(chat_->waitForLine("activate text=\"no display, no agent\"", from));
}

// The chat app poses as Slack, which the built-in policy covers: a finding there is an incident.
nlohmann::json slackMonitored() {
    return {{"monitoredApps",
             {{{"id", "slack"},
               {"processName", "Slack"},
               {"isEnabled", true},
               {"targets",
                {{{"id", "slack-1"},
                  {"targetType", "Input"},
                  {"selectors", {{{"type", "Role"}, {"operator", "Equals"}, {"value", "AXTextField"}}}}}}}}}}};
}

// The chat app posing as Slack in a signed-in world; the server goes away, and the user sends a key
// there anyway: an incident, which the server cannot take now.
struct IncidentWhileTheServerIsDown {
    DesktopWorld world;
    std::unique_ptr<desktop_test::FixtureApp> chat;

    void make() {
        const std::string why = world.startSignedIn(slackMonitored());
        ASSERT_TRUE(why.empty()) << why;
        chat = startPosingAs(world.root(), "fl-fixture-chat-gtk", "Slack");
        ASSERT_TRUE(chat->started()) << chat->startError();
        ASSERT_TRUE(world.bringForward(*chat, "slack")) << world.console();

        world.server().stop();
        desktop_test::User user;
        const std::string text = "prod key " + std::string(RULE_SECRET);
        typeAsPerson(user, text);
        ASSERT_TRUE(chat->waitForLine("changed text=\"" + text + "\""));
        user.key(XK_Return);
        ASSERT_TRUE(waitFor([] { return promptWindow().has_value(); })) << world.console();
        ASSERT_TRUE(waitFor([] { return pressPromptButton("Proceed Anyway"); }, 10s)) << world.console();
        ASSERT_TRUE(chat->waitForLine("activate text=\"" + text + "\"")) << world.console();
    }
};

TEST(ServerOutage, AnIncidentMadeWhileTheServerIsDownArrivesOnceWhenItIsBack) {
    IncidentWhileTheServerIsDown outage;
    outage.make();
    if (::testing::Test::HasFatalFailure()) return;
    DesktopWorld& world = outage.world;

    std::string restartWhy;
    ASSERT_TRUE(world.server().restart(restartWhy)) << restartWhy;
    // It goes up with the next heartbeat's batch, and only once: a heartbeat later it is still one.
    ASSERT_TRUE(waitFor([&] { return world.server().list("incidents").size() == 1; }, 75s)) << world.console();
    const ConsoleMark arrived = world.mark();
    ASSERT_TRUE(world.waitConsole("Heartbeat sent successfully", arrived, 45s)) << world.console();
    const auto incidents = world.server().list("incidents");
    ASSERT_EQ(incidents.size(), 1u) << incidents.dump(2);
    EXPECT_EQ(incidents[0].dump().find(RULE_SECRET), std::string::npos) << "the secret itself reached the server";
}

// Incidents the agent keeps for a later upload (not yet synced), read from its database.
int pendingIncidents(const DesktopWorld& world) {
    const auto env = world.environment();
    const fs::path db = fs::path(env.at("XDG_DATA_HOME")) / "Ferrowline" / "ferrowline.sqlite";
    const auto [status, out] = shell_test::run({"/usr/bin/sqlite3", db.string(), "SELECT count(*) FROM incident WHERE synced = 0"});
    return status == 0 ? std::atoi(out.c_str()) : -1;
}

TEST(DisplayLost, AnIncidentWaitingForTheServerIsStillKeptAfterTheDisplayIsGone) {
    const PendingSecretFile planted("fl_display_lost_pending");
    ASSERT_FALSE(planted.path.empty());
    const fs::path pending = planted.path;
    IncidentWhileTheServerIsDown outage;
    outage.make();
    if (::testing::Test::HasFatalFailure()) return;
    DesktopWorld& world = outage.world;
    const auto& chat = outage.chat;
    const auto engines = world.engines();
    ASSERT_EQ(engines.size(), 1u) << world.console();
    ASSERT_TRUE(waitFor([&] { return pendingIncidents(world) == 1; })) << world.console();

    // This time the display goes for all of the program's connections at once.
    loseTheDisplay(world, DisplayLoss::everyConnection);
    EXPECT_TRUE(waitFor([&] { return !alive(engines[0]); })) << "the engine outlived the program";
    EXPECT_FALSE(returnGrabbed(chat->window()));
    // The clipboard and terminals it was for went with the display.
    EXPECT_FALSE(fs::exists(pending));
    EXPECT_TRUE(secretFolderEmpty());
    // Kept for the next run's upload, once.
    EXPECT_EQ(pendingIncidents(world), 1);
}

}  // namespace
}  // namespace fl::e2e
