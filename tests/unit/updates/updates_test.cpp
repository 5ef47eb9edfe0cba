/*
 * Tests the update parts: mapping update errors to reason strings and telemetry, deciding whether
 * automatic checks are on, parsing a JSON update feed and comparing version strings, the feed
 * updater's check flow against a fake HTTP client and simulated alerts, and the signal handler
 * that relaunches the program. World structs own the virtual executor and the fakes, so each test
 * starts clean. FeedWorld starts the updater in its constructor and records every can-check value
 * and every abort. RelaunchWorld logs into a per-process temporary directory and removes it on
 * destruction.
 */
#include "recording_telemetry_reporter.h"
#include "fake_http_client.h"
#include "runtime/virtual_executor.h"
#include "sim/sim_preferences.h"
#include "sim/sim_process_launcher.h"
#include "sim/sim_services.h"
#include "updates/app_update_manager.h"
#include "updates/feed_updater.h"
#include "updates/update_signal_handler.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <unistd.h>

namespace fl {
namespace {

namespace fs = std::filesystem;

TEST(AppUpdateManager, ReasonsPerDomainAndCode) {
    VirtualExecutor ex;
    CapturingConsole console;
    RecordingTelemetryReporter telemetry;
    AppUpdateManager manager(ex, console, telemetry, "Updater");
    // Codes in the manager's own domain map to named reasons, an unknown code to a numbered
    // fallback, and 1001 to none; other domains get an OS-level reason that carries the code.
    EXPECT_EQ(manager.reasonFor({"Updater", 2001, ""}), "NET_DOWNLOAD_FAILED");
    EXPECT_EQ(manager.reasonFor({"Updater", 3000, ""}), "UNZIP_FAILED");
    EXPECT_EQ(manager.reasonFor({"Updater", 3001, ""}), "SIGNING_FAILURE");
    EXPECT_EQ(manager.reasonFor({"Updater", 7, ""}), "LUMENFOLD_ERR_7");
    EXPECT_EQ(manager.reasonFor({"Updater", 1001, ""}), std::nullopt);
    EXPECT_EQ(manager.reasonFor({"NSPOSIXErrorDomain", 4, ""}), "OS_LEVEL_ERROR_4");

    // Only the abort that has a reason yields a console line and a telemetry report; the 1001
    // abort yields neither, so each list holds one entry.
    manager.handleAbort({"Updater", 2001, "offline"});
    manager.handleAbort({"Updater", 1001, "cancelled"});
    ex.runUntilIdle();
    EXPECT_EQ(console.lines(), std::vector<std::string>{"\u274C [Lumenfold] Update aborted: NET_DOWNLOAD_FAILED"});
    EXPECT_EQ(telemetry.reports(),
              (std::vector<RecordingTelemetryReporter::Report>{{"NET_DOWNLOAD_FAILED", "Lumenfold_Update_Process"}}));
}

TEST(AutomaticChecks, UserSettingThenBundleThenOn) {
    sim::SimSettings settings;
    sim::SimBundleInfo bundle(fs::temp_directory_path());
    // Precedence: with neither value set checks are on, a bundle value overrides that, and a user
    // setting overrides the bundle.
    EXPECT_TRUE(automaticChecksEnabled(settings, bundle, "Auto"));
    bundle.setInfo("Auto", SettingValue(false));
    EXPECT_FALSE(automaticChecksEnabled(settings, bundle, "Auto"));
    settings.setValue("Auto", SettingValue(true));
    EXPECT_TRUE(automaticChecksEnabled(settings, bundle, "Auto"));
}

TEST(UpdateFeed, ParsesAndComparesVersions) {
    EXPECT_EQ(parseUpdateFeed(R"({"version":"0.2.0","notes":"n","url":"https://x/dl"})"),
              (UpdateFeedEntry{"0.2.0", "n", "https://x/dl"}));
    // Missing notes default to empty, but a non-string version makes the whole entry nullopt, as
    // does text that is not JSON.
    EXPECT_EQ(parseUpdateFeed(R"({"version":"0.2.0","url":"https://x/dl"})"), (UpdateFeedEntry{"0.2.0", "", "https://x/dl"}));
    EXPECT_EQ(parseUpdateFeed(R"({"version":2,"url":"https://x/dl"})"), std::nullopt);
    EXPECT_EQ(parseUpdateFeed("not json"), std::nullopt);
    // Components compare as numbers, so 0.10.0 is newer than 0.9.1, and 1.0 equals 1.0.0, so a
    // missing trailing part matches a zero.
    EXPECT_GT(compareVersions("0.10.0", "0.9.1"), 0);
    EXPECT_EQ(compareVersions("1.0", "1.0.0"), 0);
    EXPECT_LT(compareVersions("1.0.0", "1.0.1"), 0);
}

struct FeedWorld {
    VirtualExecutor ex;
    FakeHttpClient http;
    sim::SimAlerts alerts{ex};
    FeedUpdater updater{ex, http, alerts, "http://127.0.0.1:8787", "0.1.0"};
    std::vector<bool> canCheck;
    std::vector<PortError> aborts;
    // Declared after canCheck, which its callback fills, and after updater, so it is destroyed
    // before both.
    Subscription sub = updater.observeCanCheckForUpdates([this](bool v) { canCheck.push_back(v); });

    FeedWorld() {
        updater.setAbortHandler([this](const PortError& e) { aborts.push_back(e); });
        updater.startUpdater();
        ex.runUntilIdle();
    }
    // Polls until an alert appears: up to 200 rounds, each waiting at most 50 ms for posted work
    // and then draining the executor, about ten seconds in all.
    void checkAndWait() {
        updater.checkForUpdates();
        for (int i = 0; i < 200 && alerts.shown().empty(); ++i) {
            ex.waitForPost(std::chrono::milliseconds(50));
            ex.runUntilIdle();
        }
    }
};

TEST(FeedUpdater, SaysWhenANewerVersionExistsAndWhereToGetIt) {
    FeedWorld w;
    w.http.route("GET", "/ferrowline-updates/latest.json",
                 FakeReply::status(200, R"({"version":"0.2.0","notes":"Faster scans.","url":"https://dl.example/fl"})"));
    w.checkAndWait();
    ASSERT_EQ(w.alerts.shown().size(), 1u);
    EXPECT_EQ(w.alerts.shown()[0].request.title, "A new version of Ferrowline is available");
    EXPECT_NE(w.alerts.shown()[0].request.message.find("Ferrowline 0.2.0 is available (you have 0.1.0)."), std::string::npos);
    EXPECT_NE(w.alerts.shown()[0].request.message.find("Get it from: https://dl.example/fl"), std::string::npos);
    // The test expects checking to be disabled and re-enabled twice, recorded as four values in
    // order.
    EXPECT_EQ(w.canCheck, (std::vector<bool>{false, true, false, true}));
    EXPECT_TRUE(w.aborts.empty());
}

TEST(FeedUpdater, SaysUpToDateOrReportsAFailedCheckAsADownloadAbort) {
    {
        FeedWorld w;
        w.http.route("GET", "/ferrowline-updates/latest.json",
                     FakeReply::status(200, R"({"version":"0.1.0","url":"https://dl.example/fl"})"));
        w.checkAndWait();
        ASSERT_EQ(w.alerts.shown().size(), 1u);
        EXPECT_EQ(w.alerts.shown()[0].request.title, "You\u2019re up to date!");
    }
    {
        FeedWorld w;
        // A 404 shows an error alert and is also passed to the abort handler with code 2001 in the
        // updater's domain.
        w.http.route("GET", "/ferrowline-updates/latest.json", FakeReply::status(404, "{}"));
        w.checkAndWait();
        ASSERT_EQ(w.alerts.shown().size(), 1u);
        EXPECT_EQ(w.alerts.shown()[0].request.title, "Update Error");
        ASSERT_EQ(w.aborts.size(), 1u);
        EXPECT_EQ(w.aborts[0].domain, "FerrowlineUpdater");
        EXPECT_EQ(w.aborts[0].code, 2001);
    }
}

struct RelaunchWorld {
    VirtualExecutor ex;
    sim::SimSignalWatcher signals{ex};
    sim::SimProcessLauncher launcher{ex};
    // The directory name carries the process id, so separate test processes do not share it; the
    // destructor removes it.
    fs::path logDir = fs::temp_directory_path() / ("fl-relaunch-" + std::to_string(::getpid()));
    LocalLogger log{logDir};
    int terminations = 0;
    // The handler gets the executor, signal watcher, launcher, logger, the executable and
    // arguments to relaunch with, and a termination callback that the test counts.
    UpdateSignalHandler handler{{ex, signals, launcher, log, "/opt/Ferrowline/bin/ferrowline", {"--server", "http://s"},
                                 [this] { ++terminations; }}};
    ~RelaunchWorld() { fs::remove_all(logDir); }
    // flush makes buffered lines reach the file before it is read back whole.
    std::string logText() {
        log.flush();
        std::ifstream in(log.logFileURL());
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

TEST(UpdateSignalHandler, SigusrOneStartsANewInstanceAndEndsThisOneASecondLater) {
    RelaunchWorld w;
    w.launcher.script("/opt/Ferrowline/bin/ferrowline", {});
    // raise reports false while no handler is installed and true once install has registered one.
    EXPECT_FALSE(w.signals.raise(ProcessSignal::user1));
    w.handler.install();
    ASSERT_TRUE(w.signals.raise(ProcessSignal::user1));
    w.ex.runUntilIdle();
    ASSERT_EQ(w.launcher.launchRequests().size(), 1u);
    EXPECT_EQ(w.launcher.launchRequests()[0].executable, "/opt/Ferrowline/bin/ferrowline");
    EXPECT_EQ(w.launcher.launchRequests()[0].arguments, (std::vector<std::string>{"--server", "http://s"}));
    // Termination follows the launch by exactly one second: none at 999 ms and one at 1000.
    w.ex.advance(std::chrono::milliseconds(999));
    EXPECT_EQ(w.terminations, 0);
    w.ex.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(w.terminations, 1);
    EXPECT_NE(w.logText().find("Performing self-relaunch \u2014 reason: SIGUSR1 received from installer"),
              std::string::npos);
}

TEST(UpdateSignalHandler, AFailedRelaunchIsLoggedAndThisInstanceStays) {
    RelaunchWorld w;
    // The scripted launch result carries an error, so relaunch logs its message and no termination
    // follows, even after five seconds.
    w.launcher.script("/opt/Ferrowline/bin/ferrowline", {PortError{"posix", 2, "No such file or directory"}, "", true});
    w.handler.relaunch("test");
    w.ex.advance(std::chrono::seconds(5));
    EXPECT_EQ(w.terminations, 0);
    EXPECT_NE(w.logText().find("Self-relaunch failed: No such file or directory"), std::string::npos);
}

}  // namespace
}  // namespace fl
