/*
 * Tests the smaller simulated services in SimPlatform: the full set of ports, alerts, file
 * watches, login item registration, cross-process and process signals, updater events, network
 * path monitoring, and the bundle, settings and path stores. Most of these services hand their
 * callbacks to the executor, so tests call runUntilIdle before checking what a callback saw.
 */
#include "runtime/virtual_executor.h"
#include "sim/sim_platform.h"

#include <gtest/gtest.h>

#include <fstream>

namespace fl::sim {
namespace {

class SimServicesTest : public ::testing::Test {
protected:
    VirtualExecutor executor;
    SimPlatform platform{executor};
};

// Collects every Ports member as a pointer and checks that none is null.
TEST_F(SimServicesTest, everyPortIsHandedOut) {
    Ports p = platform.ports();
    const void* all[] = {p.inputTap,      p.inputInjector,   p.accessibility, p.workspace,          p.screens,
                         p.keychain,      p.notifications,   p.pasteboard,    p.settings,           p.managedSettings,
                         p.bundle,        p.paths,           p.processLauncher, p.processInfo,      p.signalWatcher,
                         p.fileWatcher,   p.loginItem,       p.alerts,        p.networkInfo,        p.systemLog,
                         p.crossProcessSignal, p.updater, p.settingsPanes, p.submissionListener, p.processTable};
    // Ties the list's size to the struct's size, so a member added to Ports but left out of this
    // list breaks the build. This holds only while every member is a pointer.
    static_assert(sizeof(all) == sizeof(Ports), "a port was added to Ports but not to this list");
    for (const void* port : all) EXPECT_NE(port, nullptr);
}

// An alert with no scripted answer stays open until it is closed. A close delivers its answer on
// the executor, and a second close of the same id is ignored, so only 0 arrives.
TEST_F(SimServicesTest, alertsWaitForAnAnswerUnlessOneWasScripted) {
    std::vector<int> answers;
    AlertRequest countdown{AlertStyle::informational, "Security Update Ready", "msg", {"Apply Now"},
                           AlertPresentation::modal, std::string("Applying automatically in 15s…")};
    AlertId id = platform.alerts.show(countdown, [&](AlertAnswer a) { answers.push_back(a.button); });
    // The initial accessory text and this update make the two recorded entries checked below.
    platform.alerts.setAccessoryText(id, "Applying automatically in 14s…");
    executor.runUntilIdle();
    EXPECT_TRUE(answers.empty());
    // The caller's countdown ends it; the answer arrives on the executor, once.
    platform.alerts.close(id, AlertAnswer{0});
    platform.alerts.close(id, AlertAnswer{1});
    EXPECT_TRUE(answers.empty());
    executor.runUntilIdle();
    EXPECT_EQ(answers, std::vector<int>{0});
    EXPECT_EQ(platform.alerts.last()->accessoryTexts.size(), 2u);
    // Answering an alert that is already closed returns false.
    EXPECT_FALSE(platform.alerts.answer(id, 0));

    // A scripted answer matches by title. The unscripted alert stays open, and the scripted one
    // answers with button 1, so answers gains only 1 and one alert remains open.
    platform.alerts.scriptAnswer("Protection Disabled", 1);
    platform.alerts.show({.style = AlertStyle::critical, .title = "Protection Interrupted", .buttons = {"Resume", "Close"}}, [&](AlertAnswer a) {
        answers.push_back(a.button);
    });
    platform.alerts.show({.style = AlertStyle::critical, .title = "Protection Disabled", .buttons = {"Quit", "Restart"}}, [&](AlertAnswer a) {
        answers.push_back(a.button);
    });
    executor.runUntilIdle();
    EXPECT_EQ(answers, (std::vector<int>{0, 1}));
    EXPECT_EQ(platform.alerts.openAlerts().size(), 1u);
}

// Watching a path that does not exist fails. This watch asks for WRITE and DELETE, so a RENAME
// alone is dropped and DELETE|RENAME is reported as DELETE only. Resetting the watch stops reports
// and removes it from the count.
TEST_F(SimServicesTest, fileWatchesNeedAnExistingPathAndReportOnlyWhatTheyAskedFor) {
    auto file = platform.paths.appDataDirectory() / "extension_status.json";
    std::vector<FileEventMask> seen;
    EXPECT_FALSE(platform.fileWatcher.watch(file, file_event::WRITE, [&](FileEventMask m) { seen.push_back(m); }));
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << "{}";
    auto watch = platform.fileWatcher.watch(file, file_event::WRITE | file_event::DELETE,
                                            [&](FileEventMask m) { seen.push_back(m); });
    ASSERT_TRUE(watch);
    platform.fileWatcher.trigger(file, file_event::RENAME);
    platform.fileWatcher.trigger(file, file_event::DELETE | file_event::RENAME);
    executor.runUntilIdle();
    EXPECT_EQ(seen, std::vector<FileEventMask>{file_event::DELETE});
    watch->reset();
    platform.fileWatcher.trigger(file, file_event::WRITE);
    executor.runUntilIdle();
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_EQ(platform.fileWatcher.watcherCount(file), 0);
}

// The first registration returns no error and the second returns ALREADY_REGISTERED. An injected
// failure is returned once, and the status stays enabled throughout.
TEST_F(SimServicesTest, loginItemReportsASecondRegistrationWithCodeTwelve) {
    EXPECT_FALSE(platform.loginItem.registerApp());
    auto again = platform.loginItem.registerApp();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->code, LoginItem::ALREADY_REGISTERED);
    platform.loginItem.failNextRegistration(PortError{"SimLoginItem", 1, "Operation not permitted"});
    EXPECT_EQ(platform.loginItem.registerApp()->code, 1);
    EXPECT_EQ(platform.loginItem.status(), LoginItemStatus::enabled);
}

// Cross-process posts reach only observers of that exact name, and only when the executor runs.
// Raising an unwatched signal returns false, and once it is watched raising returns true and the
// handler runs later. The updater observer sees false and then true, and the abort handler
// receives the injected error's code.
TEST_F(SimServicesTest, signalsAndUpdatesArriveOnTheExecutor) {
    int modelUpdated = 0;
    auto sub = platform.crossProcess.observe("com.mornvale.Ferrowline.modelUpdated", [&] { ++modelUpdated; });
    platform.crossProcess.postFromOtherProcess("com.mornvale.Ferrowline.modelUpdated");
    platform.crossProcess.postFromOtherProcess("other");
    EXPECT_EQ(modelUpdated, 0);
    executor.runUntilIdle();
    EXPECT_EQ(modelUpdated, 1);

    int relaunches = 0;
    EXPECT_FALSE(platform.signals.raise(ProcessSignal::user1)) << "unwatched: the default effect would apply";
    auto watch = platform.signals.watch(ProcessSignal::user1, [&] { ++relaunches; });
    EXPECT_TRUE(platform.signals.raise(ProcessSignal::user1));
    executor.runUntilIdle();
    EXPECT_EQ(relaunches, 1);

    std::vector<bool> canCheck;
    auto obs = platform.updater.observeCanCheckForUpdates([&](bool b) { canCheck.push_back(b); });
    platform.updater.setCanCheck(true);
    std::vector<long long> aborts;
    platform.updater.setAbortHandler([&](const PortError& e) { aborts.push_back(e.code); });
    platform.updater.simulateAbort(PortError{platform.updater.errorDomain(), 2001, "download failed"});
    executor.runUntilIdle();
    EXPECT_EQ(canCheck, (std::vector<bool>{false, true}));
    EXPECT_EQ(aborts, std::vector<long long>{2001});
}

// monitorPath reports the current path when subscribing, and leaving the scope ends the monitor.
// Once the service is silenced, a new monitor gets no initial report, but the Wi-Fi name is still
// returned.
TEST_F(SimServicesTest, networkPathIsReportedOnSubscribeUnlessSilenced) {
    std::vector<NetworkPath> seen;
    platform.network.setPath({true, true, false, false});
    platform.network.setWifiName(std::string("Office"));
    {
        auto sub = platform.network.monitorPath([&](const NetworkPath& p) { seen.push_back(p); });
        EXPECT_EQ(seen.size(), 1u);
        EXPECT_TRUE(seen[0].usesWifi);
    }
    EXPECT_EQ(platform.network.activeMonitors(), 0);
    platform.network.setSilent(true);
    auto sub = platform.network.monitorPath([&](const NetworkPath& p) { seen.push_back(p); });
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_EQ(platform.network.currentWifiName(), "Office");
}

// Once the prefix key is removed, infoString returns nothing for it. A resource path exists only
// after addResource and only while the bundle has resources. Managed settings start unavailable,
// and an integer stored there reads back as a double.
TEST_F(SimServicesTest, bundleAndSettingsStores) {
    EXPECT_EQ(platform.bundle.bundleIdentifier(), "com.mornvale.Ferrowline");
    platform.bundle.removeInfo("AppIdentifierPrefix");
    EXPECT_FALSE(platform.bundle.infoString("AppIdentifierPrefix"));
    EXPECT_FALSE(platform.bundle.resourcePath("dlp_engine", "Binaries"));
    auto engine = platform.bundle.addResource("dlp_engine", "Binaries", "#!/bin/sh\n");
    EXPECT_EQ(platform.bundle.resourcePath("dlp_engine", "Binaries"), engine);
    platform.bundle.setHasResources(false);
    EXPECT_FALSE(platform.bundle.resourcePath("dlp_engine", "Binaries"));

    EXPECT_FALSE(platform.managedSettings.isAvailable());
    EXPECT_FALSE(platform.managedSettings.doubleValue("ModelUpdateForceDeadlineHours"));
    platform.managedSettings.set("ModelUpdateForceDeadlineHours", std::int64_t{48});
    EXPECT_EQ(platform.managedSettings.doubleValue("ModelUpdateForceDeadlineHours"), 48.0);

    platform.settings.setValue("hasPrompted", true);
    EXPECT_EQ(platform.settings.boolValue("hasPrompted"), true);
    platform.settings.removeValue("hasPrompted");
    EXPECT_FALSE(platform.settings.hasValue("hasPrompted"));
    EXPECT_TRUE(std::filesystem::is_directory(platform.paths.applicationSupportDirectory()));
    // The app data directory is the application support directory plus the app's own folder name.
    EXPECT_EQ(platform.paths.appDataDirectory(), platform.paths.applicationSupportDirectory() / "Ferrowline");
}

}  // namespace
}  // namespace fl::sim
