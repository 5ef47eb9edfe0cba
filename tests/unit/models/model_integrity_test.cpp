/*
 * Drives the model update checker's start-up and on-demand integrity checks against a simulated
 * install of model 1.0 that the stable channel also publishes. The install's model_info.json
 * digest is stored in the keychain as an anchor. Each test damages the install, the anchor, the
 * folder layout or the store through IntegrityWorld's helpers, then runs startModelChecks or
 * verifyModelFile on the virtual executor. It then reads the log, the recorded statuses, the
 * delegate's calls, the downloader's requests and the files on disk. expectRecovered gathers what
 * a successful re-download must leave: one request, the published bytes, a fresh anchor, upToDate
 * and no pending update.
 */
#include "model_test_support.h"

#include "runtime/hash.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

namespace fl::test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using S = ModelUpdateStatus;

// The channel publishes 1.0; the same 1.0 is installed and anchored.
struct IntegrityWorld {
    // Order matters here. The anchor is the SHA-256 of the exact bytes installDirectly writes, so
    // the untouched install passes. The item under VERSION_FLOOR_KEY holds the same 1.0 that is
    // installed.
    IntegrityWorld() {
        world.publish(model);
        world.installDirectly(model);
        world.sim.keychain.putItem(anchorQuery(), sha256Hex(model.modelInfoJson()));
        world.sim.keychain.putItem(floorQuery(), "1.0");
    }
    // Both queries name the service and access group of the world's KeychainHelper, so tests can
    // seed or delete these items through the simulated keychain directly.
    KeychainQuery floorQuery() {
        return {std::string(ModelUpdateChecker::VERSION_FLOOR_KEY), std::string(KeychainHelper::SERVICE),
                world.keychain.accessGroup(), false};
    }
    KeychainQuery anchorQuery() {
        return {"FerrowModelInfoHash", std::string(KeychainHelper::SERVICE), world.keychain.accessGroup(), false};
    }
    // Paths are relative to the models folder. The stream truncates an existing file, and writes
    // nothing if the file's folder does not exist.
    void overwrite(const std::string& relative, const std::string& content) {
        std::ofstream(world.modelsDir() / relative, std::ios::binary | std::ios::trunc) << content;
    }
    // Runs the start-up checks to completion. ModelWorld::run throws if they are still suspended
    // when the executor goes idle.
    void start() { world.run(world.checker().startModelChecks()); }
    // The model was fetched again and is whole and anchored.
    void expectRecovered() {
        // Exactly one archive fetch is expected, so a recovery that fetched twice fails here.
        EXPECT_EQ(world.downloader.requested.size(), 1u);
        EXPECT_EQ(world.installedFile("model_info.json"), model.modelInfoJson());
        EXPECT_EQ(world.installedFile("secrets/onnx/model_fp32.onnx"), model.model);
        EXPECT_EQ(world.anchor(), sha256Hex(model.modelInfoJson()));
        EXPECT_EQ(world.checker().updateStatus().value(), S::upToDate);
        EXPECT_EQ(world.checker().installedVersion().value(), "1.0");
        EXPECT_EQ(world.checker().installedChannel(), "stable");
        // A recovery restarts the engine through the agent's own start, not as a pending update.
        EXPECT_FALSE(world.delegate->pending);
    }

    ModelWorld world;
    ModelFiles model;
};

// Each test gets a fresh simulated desktop and checker through the fixture's own construction.
class IntegrityTest : public ::testing::Test, public IntegrityWorld {};

TEST_F(IntegrityTest, AWholeAnchoredInstallationPassesAndTheDailyCheckIsScheduled) {
    // A sound install must cause no download and no status change. statuses was emptied when the
    // checker was created, so anything recorded here came from start.
    start();
    EXPECT_TRUE(world.downloader.requested.empty());
    EXPECT_TRUE(world.statuses.empty());
    EXPECT_EQ(world.checker().installedVersion().value(), "1.0");
    EXPECT_TRUE(world.checker().hasScheduledChecks());
    // A second, explicit verification of the same sound files must not alert the delegate.
    world.run(world.checker().verifyModelFile());
    EXPECT_TRUE(world.delegate->calls.empty());
}

TEST_F(IntegrityTest, AFirstInstallWithoutAnchorIsTrustedAndAnchored) {
    // With the anchor gone there is nothing to compare against. The test expects the current
    // model_info.json to be trusted and its digest stored, rather than a recovery.
    world.run(world.sim.keychain.deleteItem(anchorQuery()));
    start();
    EXPECT_EQ(world.anchor(), sha256Hex(model.modelInfoJson()));
    EXPECT_TRUE(world.logged("[WARN] No integrity anchor found \u2014 first install, seeding keyring."));
    EXPECT_TRUE(world.downloader.requested.empty());
}

TEST_F(IntegrityTest, DamageFoundAtStartIsRepairedByDownloadingTheChannelsModel) {
    struct Case {
        const char* name;
        std::function<void(IntegrityWorld&)> damage;
        const char* line;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"a changed model_info.json",
         [](IntegrityWorld& t) {
             // The JSON is dumped with a two-space indent and no trailing newline, so it ends in a
             // newline and a closing brace. Index size-2 is that newline; making it a space keeps
             // valid JSON while moving its SHA-256 away from the anchor.
             auto text = t.model.modelInfoJson();
             text[text.size() - 2] = ' ';
             t.overwrite("model_info.json", text);
         },
         "[ERROR] model_info.json tampered \u2014 hash mismatch. Triggering recovery.", "model_info.json tampered"},
        {"a model_info.json that is not JSON",
         [](IntegrityWorld& t) { t.overwrite("model_info.json", "{broken"); },
         "[ERROR] model_info.json missing or malformed on startup", "model_info.json missing"},
        {"no label2id.json entry",
         [](IntegrityWorld& t) {
             // Builds a model_info.json whose files manifest is present but empty, inserted just
             // before the final newline and brace. The anchor is reseeded with the new digest, so
             // only the missing label2id.json entry can trigger recovery.
             ModelFiles f = t.model;
             f.withFilesManifest = false;
             auto text = f.modelInfoJson();
             text.insert(text.size() - 2, ",\n  \"files\": {}");
             t.overwrite("model_info.json", text);
             t.world.sim.keychain.putItem(t.anchorQuery(), sha256Hex(text));
         },
         "[ERROR] model_info.json missing entry for models/secrets/onnx/label2id.json", "label2id.json not in files manifest"},
        {"a changed label2id.json",
         [](IntegrityWorld& t) { t.overwrite("secrets/onnx/label2id.json", R"({"O": 2, "API_KEY": 1, "PASSWORD": 0})"); },
         "[ERROR] label2id.json tampered \u2014 hash mismatch. Triggering recovery.", "label2id.json tampered"},
        {"a missing label2id.json",
         [](IntegrityWorld& t) { fs::remove(t.world.modelsDir() / "secrets/onnx/label2id.json"); },
         "[ERROR] label2id.json missing at expected path", "label2id.json missing"},
    };
    // Each case builds its own IntegrityWorld, so damage from one case cannot leak into the next;
    // the fixture's own world stays unused here.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        IntegrityWorld t;
        c.damage(t);
        // A stray file shows that the folder is emptied before the new model goes in.
        t.overwrite("stray.txt", "left over");
        // Every kind of damage must end the same way: the cause and the absent-file warning are
        // logged, recoveryStarted is called once, recovering appears somewhere among the statuses
        // and upToDate comes last.
        t.start();
        EXPECT_TRUE(t.world.logged(c.line));
        EXPECT_TRUE(t.world.logged(std::string("[ERROR] Recovery triggered: ") + c.reason));
        EXPECT_TRUE(t.world.logged("[WARN] model_info.json absent \u2014 initiating recovery"));
        EXPECT_THAT(t.world.delegate->calls, ElementsAre("recoveryStarted"));
        EXPECT_EQ(t.world.statuses.back(), S::upToDate);
        EXPECT_NE(std::find(t.world.statuses.begin(), t.world.statuses.end(), S::recovering), t.world.statuses.end());
        // The stray file must be gone, so the new model cannot have been merged into the old
        // folder.
        EXPECT_FALSE(fs::exists(t.world.modelsDir() / "stray.txt"));
        t.expectRecovered();
    }
}

// A first run differs from damage by having no models folder, no anchor and no floor item. It must
// still fetch the published model, but may log only INFO, never WARN.
TEST_F(IntegrityTest, AFirstRunWithoutAnyModelYetFetchesOneWithoutAWarning) {
    fs::remove_all(world.modelsDir());
    world.run(world.sim.keychain.deleteItem(anchorQuery()));
    world.run(world.sim.keychain.deleteItem(floorQuery()));
    start();
    EXPECT_TRUE(world.logged("[INFO] No model installed yet \u2014 downloading the published one"));
    for (const auto& line : world.logLines()) EXPECT_EQ(line.find("[WARN]"), std::string::npos) << line;
    expectRecovered();
}

TEST_F(IntegrityTest, ADeletedModelsFolderIsRecoveredAtStart) {
    // Only the folder is removed; the anchor and floor item remain. The test expects this to count
    // as damage rather than a first run, hence the warning.
    fs::remove_all(world.modelsDir());
    start();
    EXPECT_TRUE(world.logged("[WARN] model_info.json absent \u2014 initiating recovery"));
    // ElementsAre pins the whole sequence: exactly two status changes, in this order.
    EXPECT_THAT(world.statuses, ElementsAre(S::recovering, S::upToDate));
    EXPECT_THAT(world.delegate->calls, ElementsAre("recoveryStarted"));
    expectRecovered();
    // Recovery must leave the scheduled daily check in place.
    EXPECT_TRUE(world.checker().hasScheduledChecks());
}

TEST_F(IntegrityTest, AChangedModelFileAfterTheEngineStartedStopsProtectionAndRecovers) {
    start();
    // Damage after start is found only by verifyModelFile. It is spawned rather than run because
    // it waits on virtual time.
    overwrite("secrets/onnx/model_fp32.onnx", "tampered weights");
    auto check = spawn(world.ex, world.checker().verifyModelFile());
    world.ex.runUntilIdle();
    EXPECT_TRUE(world.logged("[ERROR] model_fp32.onnx tampered \u2014 hash mismatch. Stopping engine and recovering."));
    EXPECT_THAT(world.delegate->calls, ElementsAre("integrityFailed"));
    // The test pins a 2000 ms wait between stopping the engine and fetching. At 1999 ms nothing is
    // requested, and one more millisecond releases the download.
    world.ex.advance(std::chrono::milliseconds(1999));
    EXPECT_TRUE(world.downloader.requested.empty());
    world.ex.advance(std::chrono::milliseconds(1));
    world.ex.runUntilIdle();
    // ASSERT ends the test if the check is still suspended, since expectRecovered would otherwise
    // read a half-finished install.
    ASSERT_TRUE(check.done());
    EXPECT_THAT(world.delegate->calls, ElementsAre("integrityFailed", "recoveryStarted"));
    expectRecovered();
}

TEST_F(IntegrityTest, AMissingModelFileEntryIsOnlyLogged) {
    // The manifest lists label2id.json with its correct digest but leaves out model_fp32.onnx, and
    // the anchor is reseeded to match. The gap must only be logged: no recovery and no delegate
    // call.
    ModelFiles f = model;
    f.withFilesManifest = false;
    auto text = f.modelInfoJson();
    text.insert(text.size() - 2, ",\n  \"files\": {\"models/secrets/onnx/label2id.json\": \"" + sha256Hex(model.labels) + "\"}");
    overwrite("model_info.json", text);
    world.sim.keychain.putItem(anchorQuery(), sha256Hex(text));
    start();
    world.run(world.checker().verifyModelFile());
    EXPECT_TRUE(world.logged("[ERROR] model_info.json missing entry for models/secrets/onnx/model_fp32.onnx"));
    EXPECT_TRUE(world.delegate->calls.empty());
    EXPECT_TRUE(world.downloader.requested.empty());
}

TEST_F(IntegrityTest, AnInstallWithoutFilesManifestSkipsTheFileChecks) {
    // A model_info.json with no files key, anchored as it is, lets even changed weights pass with
    // only a warning.
    ModelFiles f = model;
    f.withFilesManifest = false;
    overwrite("model_info.json", f.modelInfoJson());
    world.sim.keychain.putItem(anchorQuery(), sha256Hex(f.modelInfoJson()));
    overwrite("secrets/onnx/model_fp32.onnx", "anything");
    start();
    world.run(world.checker().verifyModelFile());
    EXPECT_TRUE(world.logged("[WARN] model_info.json has no files manifest \u2014 pre-integrity install, skipping file checks"));
    EXPECT_TRUE(world.delegate->calls.empty());
    EXPECT_TRUE(world.downloader.requested.empty());
}

TEST_F(IntegrityTest, UpperCaseDigestsNeverMatch) {
    // Writes the label2id.json digest back in upper case: the same hex digits, different
    // characters. With the anchor reseeded, the test expects a case-sensitive comparison that
    // calls the file tampered and recovers.
    auto text = model.modelInfoJson();
    const auto digest = sha256Hex(model.labels);
    std::string upper = digest;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    text.replace(text.find(digest), digest.size(), upper);
    overwrite("model_info.json", text);
    world.sim.keychain.putItem(anchorQuery(), sha256Hex(text));
    start();
    EXPECT_TRUE(world.logged("[ERROR] label2id.json tampered \u2014 hash mismatch. Triggering recovery."));
    expectRecovered();
}

TEST_F(IntegrityTest, AFailedRecoveryLeavesNoAnchorAndTellsTheAgent) {
    struct Case {
        const char* name;
        std::function<void(ModelWorld&)> arrange;
        std::vector<std::string> phases;
    };
    // Static, so it is generated once. Its public half is never put in the bundle info, unlike the
    // world key's.
    static SigningKey otherKey;
    // A 404 for the manifest must leave no telemetry phases. In the second case the archive is
    // signed with otherKey, while manifestXml still signs the entry with the world key; both
    // signature phases are expected.
    const std::vector<Case> cases = {
        {"no manifest", [](ModelWorld& w) { w.http.route(ModelWorld::MANIFEST_PATH, ScriptedReply::status(404, "gone")); }, {}},
        {"a bad signature", [](ModelWorld& w) { w.publish(ModelFiles{}, "", &otherKey); },
         {"ModelUpdateChecker_ModelUpdate_SignatureInvalid", "ModelUpdateChecker_ModelUpdate_RecoveryFailed_SignatureInvalid"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        IntegrityWorld t;
        // Removing the folder forces a recovery at start, which then fails for the case's reason.
        fs::remove_all(t.world.modelsDir());
        c.arrange(t.world);
        t.start();
        EXPECT_THAT(t.world.statuses, ElementsAre(S::recovering, S::failed));
        EXPECT_THAT(t.world.delegate->calls, ElementsAre("recoveryStarted", "recoveryFailed"));
        EXPECT_EQ(t.world.telemetryPhases(), c.phases);
        // The failed recovery must leave no model_info.json in the folder, and the daily check
        // must stay scheduled.
        EXPECT_FALSE(fs::exists(t.world.modelsDir() / "model_info.json"));
        EXPECT_TRUE(t.world.checker().hasScheduledChecks());

        // The next start tries again.
        t.world.publish(t.model);
        // Calls from the failed run are dropped so the retry's calls stand alone. Republishing
        // just before this replaced both the manifest route and the served archive.
        t.world.delegate->calls.clear();
        t.start();
        EXPECT_EQ(t.world.checker().updateStatus().value(), S::upToDate);
        EXPECT_EQ(t.world.installedFile("model_info.json"), t.model.modelInfoJson());
    }
}

TEST_F(IntegrityTest, AModelsFolderLinkedFromElsewhereIsReplacedNotEmptied) {
    // The models folder becomes a symlink to a real folder elsewhere, and its model_info.json is
    // broken through the link to force recovery.
    const auto elsewhere = world.sim.paths.root() / "elsewhere";
    fs::rename(world.modelsDir(), elsewhere);
    fs::create_directory_symlink(elsewhere, world.modelsDir());
    overwrite("model_info.json", "{broken");
    start();
    expectRecovered();
    // The link itself must become a real folder while the target keeps its files, so recovery
    // cannot have emptied through the link.
    EXPECT_FALSE(fs::is_symlink(world.modelsDir()));
    EXPECT_TRUE(fs::exists(elsewhere / "secrets" / "onnx" / "model_fp32.onnx"));
}

TEST_F(IntegrityTest, TwoRecoveriesAtOnceDownloadOnce) {
    fs::remove_all(world.modelsDir());
    // Both recoveries are spawned before either runs, so they overlap on the executor. Both must
    // report success while the downloader sees a single request.
    auto first = spawn(world.ex, world.checker().recoverIfAbsent());
    auto second = spawn(world.ex, world.checker().recoverIfAbsent());
    world.ex.runUntilIdle();
    ASSERT_TRUE(first.done() && second.done());
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(second.get());
    EXPECT_EQ(world.downloader.requested.size(), 1u);
}

TEST_F(IntegrityTest, AnInstallInterruptedBetweenItsTwoRenamesLeavesTheOldModel) {
    // The old folder had stepped aside when the process died.
    fs::rename(world.modelsDir(), world.modelsDir().parent_path() / "Models.previous");
    // Together with the rename above, this leaves no Models folder, an aside copy and an empty
    // incoming folder. Start must restore the old model without a download and remove both
    // leftovers.
    fs::create_directories(world.modelsDir().parent_path() / ".models-incoming-X" / "models");
    start();
    EXPECT_TRUE(world.downloader.requested.empty());
    EXPECT_EQ(world.installedFile("model_info.json"), model.modelInfoJson());
    EXPECT_FALSE(fs::exists(world.modelsDir().parent_path() / "Models.previous"));
    EXPECT_FALSE(fs::exists(world.modelsDir().parent_path() / ".models-incoming-X"));
}

}  // namespace
}  // namespace fl::test
