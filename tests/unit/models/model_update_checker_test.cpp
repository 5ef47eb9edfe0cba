/*
 * Drives the model update checker through a simulated world. ModelWorld installs a model directly
 * and publishes signed archives and manifests on a scripted channel. It records statuses, log
 * lines, telemetry phases, downloads and the anchor digest. Each test first arranges what the
 * channel serves, then calls checkForUpdate, verifyIntegrity or the scheduling methods through
 * w.run or the virtual executor, and asserts on the installed files and what was reported. The
 * fault cases share one promise: the earlier version's files stay installed and no temporary work
 * is left behind.
 */
#include "model_test_support.h"

#include "runtime/hash.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

namespace fl::test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using S = ModelUpdateStatus;

// Builds the files of one model version. The model payload embeds the version, so "1.1" yields
// "onnx weights v1.1", and the installed contents show which version ended up in place.
ModelFiles version(const std::string& v) {
    ModelFiles f;
    f.version = v;
    f.model = "onnx weights v" + v;
    return f;
}

TEST(ModelUpdateCheck, ComparesTheInstalledVersionWithTheChannel) {
    struct Case {
        const char* name;
        std::string installed;
        std::string published;
        std::string minAppVersion;
        bool autoUpdate;
        S status;
        bool downloads;
    };
    // The fifth case shows that versions compare by number, not as text. "2.10" sorts before "2.9"
    // as a string but is newer here because 10 > 9. Its minimum app version "1.0.0" equals the app
    // version that the next test logs as installed, so it installs.
    const std::vector<Case> cases = {
        {"same version", "2.10", "2.10", "", true, S::upToDate, false},
        {"installed ahead of the channel", "2.10", "2.9", "", true, S::aheadOfChannel, false},
        {"newer, needs a newer app", "2.9", "2.10", "1.0.1", true, S::incompatible, false},
        {"newer, automatic updates off", "2.9", "2.10", "", false, S::updateAvailable, false},
        {"newer (numerically), installs", "2.9", "2.10", "1.0.0", true, S::upToDate, true},
    };
    for (const auto& c : cases) {
        ModelWorld w;
        // installDirectly places the files without going through the checker, so each check starts
        // from a known installed version.
        w.installDirectly(version(c.installed));
        w.publish(version(c.published), c.minAppVersion);
        // Automatic updates stay on unless this setting is cleared. With it off, a newer version
        // is only reported as updateAvailable.
        if (!c.autoUpdate) w.sim.settings.setValue("AutoUpdateModel", false);
        EXPECT_TRUE(w.run(w.checker().checkForUpdate())) << c.name;
        EXPECT_EQ(w.checker().updateStatus().value(), c.status) << c.name;
        EXPECT_EQ(w.downloader.requested.size(), c.downloads ? 1u : 0u) << c.name;
        // After a download the installed version reads as the published one; otherwise it is still
        // the installed one.
        EXPECT_EQ(w.checker().installedVersion().value(), c.downloads ? c.published : c.installed) << c.name;
        // lastChecked is stamped with the executor's wall time in every case, including those that
        // download nothing.
        EXPECT_EQ(w.checker().lastChecked(), w.ex.wallNow()) << c.name;
        EXPECT_EQ(w.checker().autoUpdateEnabled(), c.autoUpdate) << c.name;
        // Only a downloaded and installed model hands a pending update to the delegate.
        EXPECT_EQ(w.delegate->pending.has_value(), c.downloads) << c.name;
    }
}

TEST(ModelUpdateCheck, AnIncompatibleModelIsLoggedWithBothVersions) {
    ModelWorld w;
    w.installDirectly(version("1.0"));
    w.publish(version("2.0"), "3.1");
    // A minAppVersion of "3.1" exceeds the test world's app version, which the warning reports as
    // 1.0.0.
    w.run(w.checker().checkForUpdate());
    EXPECT_TRUE(w.logged("[WARN] Model 2.0 requires app 3.1, installed 1.0.0"));
}

TEST(ModelUpdateCheck, ANewModelIsInstalledWholeAnchoredAndHandedToTheAgent) {
    ModelWorld w;
    w.installDirectly(version("1.0"));
    const auto next = version("1.1");
    w.publish(next);
    std::vector<double> progress;
    auto sub = w.checker().downloadProgress().subscribe([&](const double& p) { progress.push_back(p); });

    EXPECT_TRUE(w.run(w.checker().checkForUpdate()));

    // The status passes through downloading before it settles on upToDate, and w.statuses captures
    // both steps.
    EXPECT_THAT(w.statuses, ElementsAre(S::downloading, S::upToDate));
    EXPECT_EQ(w.installedFile("secrets/onnx/model_fp32.onnx"), "onnx weights v1.1");
    EXPECT_EQ(w.installedFile("model_info.json"), next.modelInfoJson());
    // The anchor is the SHA-256 hex of the newly installed model_info.json. The later integrity
    // checks compare against it.
    EXPECT_EQ(w.anchor(), sha256Hex(next.modelInfoJson()));
    EXPECT_EQ(w.checker().lastUpdated(), w.ex.wallNow());
    ASSERT_TRUE(w.delegate->pending);
    // The pending update carries the new version and the time it was installed.
    EXPECT_EQ(*w.delegate->pending, (PendingModelUpdate{"1.1", w.ex.wallNow()}));
    EXPECT_THAT(w.delegate->calls, ElementsAre("evaluate:1.1"));
    EXPECT_TRUE(w.logged("[WARN] Model updated to 1.1 \u2014 lazy swap on next dlp_engine launch"));
    // The archive goes into a fresh directory under the temporary directory, whose name starts
    // with "ferrowline-model-", as model.zip inside it. Only the prefix and the file name are
    // fixed, so the line is matched by prefix and by suffix.
    const auto downloading = w.console.linesStartingWith(
        "Downloading models http://store.test/ferrowline-models/stable/model-1.1.zip to " +
        (w.sim.paths.temporaryDirectory() / "ferrowline-model-").string());
    ASSERT_EQ(downloading.size(), 1u);
    EXPECT_TRUE(downloading[0].ends_with("/model.zip"));
    // The current value first, then the reset to 0 as the download starts.
    EXPECT_THAT(progress, ElementsAre(0.0, 0.0, 0.25, 0.5, 0.75, 1.0));
    // Nothing of the work is left behind.
    EXPECT_TRUE(fs::is_empty(w.sim.paths.temporaryDirectory()));
    // Staging directories named ".models-incoming…" next to the models directory must be gone
    // after a successful install.
    for (const auto& e : fs::directory_iterator(w.modelsDir().parent_path()))
        EXPECT_FALSE(e.path().filename().string().starts_with(".models-incoming")) << e.path();
    // A successful update sends no telemetry.
    EXPECT_TRUE(w.telemetry.reports().empty());
}

// Each fault leaves the installed model as it was, with the status, log and telemetry it calls for.
TEST(ModelUpdateCheck, FaultsLeaveTheInstalledModelUntouched) {
    // Each case's arrange step replaces or alters what the channel serves. phases lists the
    // telemetry phases expected in order, and is empty when the fault reports none.
    struct Case {
        const char* name;
        std::function<void(ModelWorld&)> arrange;
        std::vector<std::string> phases;
    };
    // A signing key other than w.key. An archive it signs must fail the signature check.
    static SigningKey otherKey;
    const auto next = version("1.1");
    const std::vector<Case> cases = {
        {"wrong SHA-256",
         [&](ModelWorld& w) {
             w.publish(next);
             // The manifest names another digest than the archive's.
             const std::string url = "http://store.test/ferrowline-models/stable/model-1.1.zip";
             // Re-routes the manifest after publish so that its digest field is 64 'a' characters.
             // That is the right length for a SHA-256 hex digest but not the archive's digest,
             // while the signature still matches the archive.
             w.http.route(ModelWorld::MANIFEST_PATH,
                          ScriptedReply::status(200, w.manifestXml("1.1", url, w.key.sign(next.archive()),
                                                               std::string(64, 'a'), "")));
         },
         {"ModelUpdateChecker_ModelUpdate_ChecksumMismatch", "ModelUpdateChecker_ModelUpdate_UpdateFailed_ChecksumMismatch"}},
        {"signed by another key", [&](ModelWorld& w) { w.publish(next, "", &otherKey); },
         {"ModelUpdateChecker_ModelUpdate_SignatureInvalid", "ModelUpdateChecker_ModelUpdate_UpdateFailed_SignatureInvalid"}},
        {"no verification key in the bundle",
         [&](ModelWorld& w) {
             // Without the bundle's verification key, the check reports MissingPublicKey and then
             // treats the signature as invalid.
             w.sim.bundle.removeInfo("FLModelVerificationKey");
             w.publish(next);
         },
         {"ModelUpdateChecker_ModelUpdate_MissingPublicKey", "ModelUpdateChecker_ModelUpdate_SignatureInvalid",
          "ModelUpdateChecker_ModelUpdate_UpdateFailed_SignatureInvalid"}},
        {"a zip-slip entry (signed)",
         [&](ModelWorld& w) {
             auto entries = next.entries();
             // An entry whose ".." parts climb out of the models directory. The archive is signed,
             // so only the extraction step can catch it.
             entries.push_back({"models/../../../escaped", "x"});
             w.publish(next, "", nullptr, zipBytes(entries));
         },
         {"ModelUpdateChecker_ModelUpdate_ExtractionFailed", "ModelUpdateChecker_ModelUpdate_UpdateFailed_ExtractionFailed"}},
        {"a symlink entry (signed)",
         [&](ModelWorld& w) {
             auto entries = next.entries();
             // The trailing true makes this entry a symbolic link to a path outside the models
             // directory. It is signed as well, so extraction must reject it.
             entries.push_back({"models/secrets/onnx/evil", "/etc/passwd", true});
             w.publish(next, "", nullptr, zipBytes(entries));
         },
         {"ModelUpdateChecker_ModelUpdate_ExtractionFailed", "ModelUpdateChecker_ModelUpdate_UpdateFailed_ExtractionFailed"}},
        {"no model_info.json in the archive",
         [&](ModelWorld& w) {
             auto entries = next.entries();
             // Drops the archive's second entry, which the case name takes to be model_info.json.
             entries.erase(entries.begin() + 1);
             w.publish(next, "", nullptr, zipBytes(entries));
         },
         {"ModelUpdateChecker_ModelUpdate_MissingModelInfo", "ModelUpdateChecker_ModelUpdate_UpdateFailed_MissingModelInfo"}},
        {"the download breaks off",
         [&](ModelWorld& w) {
             w.publish(next);
             // A transport failure during the download reports no telemetry phase, unlike the
             // verification faults.
             w.downloader.failWith("http://store.test/ferrowline-models/stable/model-1.1.zip", "connection reset");
         },
         {}},
    };
    for (const auto& c : cases) {
        ModelWorld w;
        const auto installed = version("1.0");
        w.installDirectly(installed);
        c.arrange(w);
        // The task returned by checkForUpdate yields false whenever the update fails.
        EXPECT_FALSE(w.run(w.checker().checkForUpdate())) << c.name;
        EXPECT_THAT(w.statuses, ElementsAre(S::downloading, S::failed)) << c.name;
        EXPECT_EQ(w.installedFile("model_info.json"), installed.modelInfoJson()) << c.name;
        EXPECT_EQ(w.installedFile("secrets/onnx/model_fp32.onnx"), installed.model) << c.name;
        // Neither the zip-slip entry nor the symlink entry may leave a file named evil in the
        // models directory.
        EXPECT_FALSE(fs::exists(w.modelsDir() / "evil")) << c.name;
        EXPECT_FALSE(w.delegate->pending) << c.name;
        EXPECT_EQ(w.telemetryPhases(), c.phases) << c.name;
        // No anchor is recorded for a failed update.
        EXPECT_FALSE(w.anchor()) << c.name;
        EXPECT_TRUE(fs::is_empty(w.sim.paths.temporaryDirectory())) << c.name;
    }
}

// The manifest's claims are used only as far as something signed backs them: a signed entry, or
// the archive's own model_info.json. Nothing is installed otherwise and the installed model stays.
TEST(ModelUpdateCheck, WhatIsInstalledIsWhatWasSignedUnderTheVersionAndChannelOffered) {
    struct Case {
        const char* name;
        std::function<void(ModelWorld&)> arrange;
        bool downloads;
        std::string failure;  // telemetry name; empty: installed
    };
    const std::string https = "https://store.test/m.zip";
    // What is served at `url` under an entry the store did not sign.
    auto unsignedEntry = [](ModelWorld& w, const std::string& claimed, const ModelFiles& files, const std::string& url) {
        w.signEntries = false;
        const std::string bytes = files.archive();
        w.downloader.serve(url, bytes);
        w.http.route(ModelWorld::MANIFEST_PATH,
                     ScriptedReply::status(200, w.manifestXml(claimed, url, w.key.sign(bytes), sha256Hex(bytes), "")));
    };
    ModelFiles beta = version("1.1");
    // Same version as the offered 1.1 but made for another channel, so only the channel disagrees
    // with the stable manifest.
    beta.channel = "beta";
    const std::vector<Case> cases = {
        {"an unsigned entry saying 3.0.0 over the signed 1.1 archive",
         [&](ModelWorld& w) { unsignedEntry(w, "3.0.0", version("1.1"), https); }, true, "ManifestMismatch"},
        {"an unsigned entry over another channel's archive",
         [&](ModelWorld& w) { unsignedEntry(w, "1.1", beta, https); }, true, "ManifestMismatch"},
        {"an unsigned entry over plain http",
         [&](ModelWorld& w) { unsignedEntry(w, "1.1", version("1.1"), "http://store.test/m.zip"); }, false,
         "InsecureDownload"},
        {"a signed entry whose version was changed after signing",
         [&](ModelWorld& w) {
             const std::string bytes = version("1.1").archive();
             const std::string url = "http://store.test/m.zip";
             w.downloader.serve(url, bytes);
             std::string xml = w.manifestXml("1.1", url, w.key.sign(bytes), sha256Hex(bytes), "");
             // Replaces the 13 characters of "<Version>1.1<" with "<Version>3.0<" after signing,
             // so the signed entry no longer matches its signature. The case expects a refusal
             // before any download.
             xml.replace(xml.find("<Version>1.1<"), 13, "<Version>3.0<");
             w.http.route(ModelWorld::MANIFEST_PATH, ScriptedReply::status(200, xml));
         },
         false, "SignatureInvalid"},
        {"a damaged entry signature",
         [&](ModelWorld& w) {
             const std::string bytes = version("1.1").archive();
             const std::string url = "http://store.test/m.zip";
             w.downloader.serve(url, bytes);
             std::string xml = w.manifestXml("1.1", url, w.key.sign(bytes), sha256Hex(bytes), "");
             // find returns the start of the tag, and 19 is the length of "<ManifestSignature>",
             // so at points to the signature's first character. Four characters from there are
             // overwritten.
             const auto at = xml.find("<ManifestSignature>") + 19;
             xml.replace(at, 4, "!!!!");
             w.http.route(ModelWorld::MANIFEST_PATH, ScriptedReply::status(200, xml));
         },
         false, "SignatureInvalid"},
        {"an unsigned entry over https that its archive confirms",
         [&](ModelWorld& w) { unsignedEntry(w, "1.1", version("1.1"), https); }, true, ""},
    };
    for (const auto& c : cases) {
        ModelWorld w;
        const auto installed = version("1.0");
        w.installDirectly(installed);
        c.arrange(w);
        const bool done = w.run(w.checker().checkForUpdate());
        // Unsigned entries over plain http and altered signed entries are refused before
        // downloading. Unsigned entries over https are downloaded first and then checked against
        // the archive.
        EXPECT_EQ(w.downloader.requested.size(), c.downloads ? 1u : 0u) << c.name;
        if (c.failure.empty()) {
            EXPECT_TRUE(done) << c.name;
            // The confirmed case installs 1.1 and skips the failure checks below.
            EXPECT_EQ(w.installedFile("model_info.json"), version("1.1").modelInfoJson()) << c.name;
            continue;
        }
        EXPECT_FALSE(done) << c.name;
        EXPECT_THAT(w.statuses, ElementsAre(S::downloading, S::failed)) << c.name;
        EXPECT_EQ(w.installedFile("model_info.json"), installed.modelInfoJson()) << c.name;
        EXPECT_EQ(w.checker().installedVersion().value(), "1.0") << c.name;
        const auto phases = w.telemetryPhases();
        ASSERT_FALSE(phases.empty()) << c.name;
        // Only the last phase is compared; it names the kind of failure.
        EXPECT_EQ(phases.back(), "ModelUpdateChecker_ModelUpdate_UpdateFailed_" + c.failure) << c.name;
        EXPECT_TRUE(fs::is_empty(w.sim.paths.temporaryDirectory())) << c.name;
    }
}

// Once a version was installed, nothing older is installed again (not by an update, not by a
// recovery after tampering) unless the administrator pinned that version.
TEST(ModelUpdateCheck, NoOlderModelReturnsUnlessTheAdministratorPinnedIt) {
    // Each half of the test runs once without a pinned version and once with one.
    for (bool pinned : {false, true}) {
        ModelWorld w;
        w.installDirectly(version("2.0"));
        // startModelChecks establishes 2.0 as installed before the older model is offered.
        w.run(w.checker().startModelChecks());
        ASSERT_EQ(w.checker().installedVersion().value(), "2.0");
        // The channel is made to offer an older model, properly signed.
        w.publish(version("1.0"));
        // FLModelPinnedVersion in the bundle lets this older version be installed.
        if (pinned) w.sim.bundle.setInfo("FLModelPinnedVersion", std::string("1.0"));

        EXPECT_TRUE(w.run(w.checker().checkForUpdate()));
        EXPECT_EQ(w.installedFile("model_info.json"), version(pinned ? "1.0" : "2.0").modelInfoJson()) << pinned;
        // Without a pin, an offer of 1.0 under an installed 2.0 is reported as aheadOfChannel and
        // nothing changes.
        EXPECT_EQ(w.checker().updateStatus().value(), pinned ? S::upToDate : S::aheadOfChannel) << pinned;

        // A damaged installation is recovered, from the same older model.
        w.installDirectly(version("2.0"));
        // Appending a space makes model_info.json differ from the anchored digest. verifyIntegrity
        // then treats the installation as damaged and recovers it from the channel's 1.0.
        std::ofstream(w.modelsDir() / "model_info.json", std::ios::app) << " ";
        // Clears the earlier reports so the phases below come only from the recovery.
        w.telemetry.clear();
        w.run(w.checker().verifyIntegrity());
        if (pinned) {
            EXPECT_EQ(w.installedFile("model_info.json"), version("1.0").modelInfoJson());
            EXPECT_EQ(w.checker().updateStatus().value(), S::upToDate);
        } else {
            // A refused downgrade leaves no model_info.json at all, rather than keeping the
            // damaged one.
            EXPECT_EQ(w.installedFile("model_info.json"), std::nullopt);
            EXPECT_EQ(w.checker().updateStatus().value(), S::failed);
            const auto phases = w.telemetryPhases();
            ASSERT_FALSE(phases.empty());
            EXPECT_EQ(phases.back(), "ModelUpdateChecker_ModelUpdate_RecoveryFailed_DowngradeRefused");
        }
    }
}

TEST(ModelUpdateCheck, TheChecksumIsComparedWithoutRegardToCase) {
    ModelWorld w;
    w.installDirectly(version("1.0"));
    const auto next = version("1.1");
    const std::string bytes = next.archive();
    const std::string url = "http://store.test/m.zip";
    w.downloader.serve(url, bytes);
    std::string upper = sha256Hex(bytes);
    // Uppercases the hex digest; the manifest's digest is still accepted despite the difference in
    // case.
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    w.http.route(ModelWorld::MANIFEST_PATH, ScriptedReply::status(200, w.manifestXml("1.1", url, w.key.sign(bytes), upper, "")));
    EXPECT_TRUE(w.run(w.checker().checkForUpdate()));
    EXPECT_EQ(w.checker().updateStatus().value(), S::upToDate);
}

TEST(ModelUpdateCheck, AManifestThatCannotBeHadIsAFailedCheckWithoutTelemetry) {
    struct Case {
        const char* name;
        ScriptedReply reply;
        const char* line;
    };
    // A 404 body and a non-XML body both surface as a parse failure. Only a transport error logs a
    // fetch error with its message.
    const std::vector<Case> cases = {
        {"404 page", ScriptedReply::status(404, "<html><body>Not Found</body></html>"),
         "[ERROR] Manifest XML parse failed for channel 'stable'"},
        {"not XML", ScriptedReply::status(200, "{\"error\": \"no such model\"}"),
         "[ERROR] Manifest XML parse failed for channel 'stable'"},
        {"no server", ScriptedReply::error(TransportErrorKind::connectionRefused, "connection refused"),
         "[ERROR] Manifest fetch error for channel 'stable': connection refused"},
    };
    for (const auto& c : cases) {
        ModelWorld w;
        w.installDirectly(version("1.0"));
        w.http.route(ModelWorld::MANIFEST_PATH, c.reply);
        EXPECT_FALSE(w.run(w.checker().checkForUpdate())) << c.name;
        EXPECT_TRUE(w.logged(c.line)) << c.name;
        // A manifest that cannot be read publishes no status and sends no telemetry, yet
        // lastChecked is still stamped.
        EXPECT_TRUE(w.statuses.empty()) << c.name;
        EXPECT_EQ(w.checker().lastChecked(), w.ex.wallNow()) << c.name;
        EXPECT_TRUE(w.telemetry.reports().empty()) << c.name;
    }
}

TEST(ModelUpdateCheck, ReadsTheConfiguredChannelAndRefusesOneThatWouldChangeTheAddress) {
    ModelWorld w;
    w.installDirectly(version("1.0"));
    w.sim.settings.setValue("ModelChannel", std::string("beta"));
    // Publishes under the beta channel so the manifest is served at the beta path.
    w.publish(version("1.0"), "", nullptr, std::nullopt, "beta");
    EXPECT_TRUE(w.run(w.checker().checkForUpdate()));
    EXPECT_EQ(w.checker().updateStatus().value(), S::upToDate);
    // The configured channel becomes a path segment of the manifest URL.
    EXPECT_EQ(w.http.requests().back().url, "http://store.test/ferrowline-models/beta/manifest.xml");

    // A channel containing ".." would move the request off the models path. The check fails
    // without making any request.
    w.sim.settings.setValue("ModelChannel", std::string("../../api"));
    const auto before = w.http.requests().size();
    EXPECT_FALSE(w.run(w.checker().checkForUpdate()));
    EXPECT_EQ(w.http.requests().size(), before);
}

TEST(ModelUpdateCheck, SkipsItsCycleWithoutAModelInfoOrWhileAnotherOperationRuns) {
    ModelWorld w;
    // With no model installed, the check still completes as true, leaves the status unknown and
    // logs that it skips the cycle.
    EXPECT_TRUE(w.run(w.checker().checkForUpdate()));
    EXPECT_EQ(w.checker().updateStatus().value(), S::unknown);
    EXPECT_TRUE(w.logged("[WARN] model_info.json missing or malformed \u2014 skipping cycle"));

    w.installDirectly(version("1.0"));
    w.publish(version("1.1"));
    // A recovering status marks another operation in progress. The check then returns true without
    // fetching the manifest.
    w.checker().updateStatus().set(S::recovering);
    EXPECT_TRUE(w.run(w.checker().checkForUpdate()));
    EXPECT_EQ(w.http.requestCount(), 0u);
}

TEST(ModelUpdateCheck, AModelInstalledByAnotherProcessIsAnchoredAndAnnounced) {
    ModelWorld w;
    // Creates the checker before the other process installs, so it is already listening when the
    // notification arrives.
    w.checker();
    const auto other = version("4.2");
    w.installDirectly(other);
    w.sim.crossProcess.postFromOtherProcess("com.mornvale.Ferrowline.modelUpdated");
    // Delivers the cross-process notification. The checker then anchors the new model_info.json,
    // publishes 4.2 and hands it to the delegate.
    w.ex.runUntilIdle();
    EXPECT_EQ(w.anchor(), sha256Hex(other.modelInfoJson()));
    EXPECT_EQ(w.checker().installedVersion().value(), "4.2");
    EXPECT_EQ(w.checker().updateStatus().value(), S::upToDate);
    EXPECT_THAT(w.delegate->calls, ElementsAre("evaluate:4.2"));
}

// ---- schedule and retries ----------------------------------------------------------------------

TEST(ModelUpdateSchedule, ChecksOnceADayWhileProtectionRuns) {
    ModelWorld w;
    w.installDirectly(version("1.0"));
    w.publish(version("1.0"));
    w.checker().scheduleBackgroundChecks();
    w.checker().scheduleBackgroundChecks();  // a second call adds nothing
    // Nothing happens before a full day: 86399 s pass with no request, the next second brings the
    // first check, and another 86400 s bring the second.
    w.ex.advance(std::chrono::seconds(86399));
    EXPECT_EQ(w.http.requestCount(), 0u);
    w.ex.advance(std::chrono::seconds(1));
    EXPECT_EQ(w.http.requestCount(), 1u);
    w.ex.advance(std::chrono::seconds(86400));
    EXPECT_EQ(w.http.requestCount(), 2u);

    // Stopping cancels the daily timer, so three more days bring no request.
    w.checker().stopScheduledChecks();
    EXPECT_FALSE(w.checker().hasScheduledChecks());
    w.ex.advance(std::chrono::seconds(3 * 86400));
    EXPECT_EQ(w.http.requestCount(), 2u);
}

TEST(ModelUpdateSchedule, AFailedCheckIsRetriedAfterFiveThenSixtyMinutesThenWaitsForTheNextDay) {
    ModelWorld w;
    w.installDirectly(version("1.0"));
    // Every manifest fetch returns 404, so every check fails.
    w.http.route(ModelWorld::MANIFEST_PATH, ScriptedReply::status(404, "not found"));
    std::vector<bool> retrying;
    // retrying records each value isRetrying publishes, starting with its current one.
    auto sub = w.checker().isRetrying().subscribe([&](const bool& r) { retrying.push_back(r); });
    w.checker().scheduleBackgroundChecks();

    w.ex.advance(std::chrono::seconds(86400));
    EXPECT_EQ(w.http.requestCount(), 1u);
    EXPECT_TRUE(w.checker().isRetrying().value());
    EXPECT_EQ(w.checker().consecutiveFailures(), 1);
    // The first failure schedules a retry in 300 s, shown as 1 of 2.
    EXPECT_TRUE(w.logged("[WARN] Model check failed \u2014 retrying in 5m (1/2)"));

    w.ex.advance(std::chrono::seconds(299));
    EXPECT_EQ(w.http.requestCount(), 1u);
    w.ex.advance(std::chrono::seconds(1));
    EXPECT_EQ(w.http.requestCount(), 2u);
    EXPECT_TRUE(w.logged("[WARN] Model check failed \u2014 retrying in 60m (2/2)"));

    // The second failure scheduled a 3600 s retry. The third request at that mark uses up the two
    // retries.
    w.ex.advance(std::chrono::seconds(3599));
    EXPECT_EQ(w.http.requestCount(), 2u);
    w.ex.advance(std::chrono::seconds(1));
    EXPECT_EQ(w.http.requestCount(), 3u);
    // The ladder is spent: no retry until the next daily check, which starts it again.
    EXPECT_FALSE(w.checker().isRetrying().value());
    EXPECT_EQ(w.checker().consecutiveFailures(), 0);
    // Retries do not shift the daily schedule. After the day's check at 86400 s, 300 + 3600 s have
    // passed, so another 86400 − 3900 − 1 s reach one second before the next daily check.
    w.ex.advance(std::chrono::seconds(86400 - 300 - 3600 - 1));
    EXPECT_EQ(w.http.requestCount(), 3u);
    w.ex.advance(std::chrono::seconds(1));
    EXPECT_EQ(w.http.requestCount(), 4u);
    EXPECT_EQ(w.checker().consecutiveFailures(), 1);

    // A success ends the ladder.
    w.publish(version("1.0"));
    w.ex.advance(std::chrono::seconds(300));
    EXPECT_EQ(w.http.requestCount(), 5u);
    EXPECT_FALSE(w.checker().isRetrying().value());
    EXPECT_FALSE(w.checker().hasRetryScheduled());
    EXPECT_EQ(w.checker().consecutiveFailures(), 0);
    // Drains queued deliveries before comparing. The values are: the initial false, true after
    // each of the first two failures, false when the retries are used up, true after the fourth
    // failure and false on success.
    w.ex.runUntilIdle();
    EXPECT_THAT(retrying, ElementsAre(false, true, true, false, true, false));
}

TEST(ModelUpdateSchedule, StoppingProtectionDropsAPendingRetry) {
    ModelWorld w;
    w.installDirectly(version("1.0"));
    w.http.route(ModelWorld::MANIFEST_PATH, ScriptedReply::status(404, "not found"));
    w.checker().scheduleBackgroundChecks();
    // The first daily check fails and schedules a retry.
    w.ex.advance(std::chrono::seconds(86400));
    ASSERT_TRUE(w.checker().hasRetryScheduled());
    // Stopping also drops the pending retry and resets the retry state, so two days later there is
    // still only one request.
    w.checker().stopScheduledChecks();
    EXPECT_FALSE(w.checker().hasRetryScheduled());
    EXPECT_FALSE(w.checker().isRetrying().value());
    EXPECT_EQ(w.checker().consecutiveFailures(), 0);
    w.ex.advance(std::chrono::seconds(2 * 86400));
    EXPECT_EQ(w.http.requestCount(), 1u);
}

}  // namespace
}  // namespace fl::test
