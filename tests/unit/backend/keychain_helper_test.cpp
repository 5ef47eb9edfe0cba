/*
 * Tests KeychainHelper's save, read, hash and delete operations on a simulated keychain that
 * records each call and can be made to return a chosen status for the next call of one operation.
 * Each test runs helper tasks to completion on the VirtualExecutor, then checks stored items, the
 * sequence of keychain calls, lines in the local log file, console output, telemetry and relaunch
 * requests. Value items and hash items are kept apart by their queries, one with a service and one
 * without, which valueQuery and hashQuery mirror.
 */
#include "backend/keychain_helper.h"
#include "diagnostics/local_logger.h"
#include "recording_telemetry_reporter.h"
#include "runtime/async.h"
#include "runtime/virtual_executor.h"
#include "sim/sim_platform.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace fl {
namespace {

namespace ks = keychain_status;
using sim::KeychainOp;
using R = RecordingTelemetryReporter::Report;

// Records relaunch reasons instead of acting on them, so tests can assert when a relaunch was
// asked for.
class RecordingRelaunch : public RelaunchRequester {
public:
    void requestRelaunch(std::string reason) override { reasons.push_back(std::move(reason)); }
    std::vector<std::string> reasons;
};

class KeychainHelperTest : public ::testing::Test {
protected:
    // Removing the prefix makes the helper use its built-in access group, which the query helpers
    // below spell out.
    KeychainHelperTest() { platform.bundle.removeInfo("AppIdentifierPrefix"); }

    // Built on first use, after the constructor body has removed the prefix; a member built at
    // initialisation would have seen the bundle before that removal.
    KeychainHelper& helper() {
        if (!helper_) {
            helper_ = std::make_unique<KeychainHelper>(platform.keychain, platform.bundle, platform.processInfo, localLog,
                                                       telemetry, console, main, &relaunch);
        }
        return *helper_;
    }
    template <typename T>
    T run(Task<T> task) {
        auto handle = spawn(main, std::move(task));
        main.runUntilIdle();
        EXPECT_TRUE(handle.done());
        return handle.get();
    }
    std::vector<std::string> logLines() {
        // Flushes first so that everything logged so far is in the file before it is read back.
        localLog.flush();
        std::vector<std::string> lines;
        std::ifstream in(localLog.logFileURL());
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    KeychainQuery valueQuery(const std::string& key) {
        // Value items carry a service, while hash items (below) have none, which is how the two
        // kinds with one key stay separate.
        return {key, "com.mornvale.Ferrowline", "QK4TRWN8PZ.com.mornvale.Ferrowline", false};
    }
    KeychainQuery hashQuery(const std::string& key) {
        return {key, std::nullopt, "QK4TRWN8PZ.com.mornvale.Ferrowline", false};
    }

    VirtualExecutor main;
    sim::SimPlatform platform{main};
    LocalLogger localLog{LocalLogger::directoryIn(platform.paths.applicationSupportDirectory() / "Ferrowline")};
    RecordingTelemetryReporter telemetry;
    CapturingConsole console;
    RecordingRelaunch relaunch;
    std::unique_ptr<KeychainHelper> helper_;
};

TEST_F(KeychainHelperTest, SaveAddsThenReplacesAndReadReturnsTheLatestValue) {
    EXPECT_EQ(run(helper().save("FerrowToken", "first")), ks::SUCCESS);
    EXPECT_EQ(run(helper().save("FerrowToken", "second")), ks::SUCCESS);
    EXPECT_EQ(run(helper().read("FerrowToken")), "second");

    // Saving twice leaves a single item: the second save replaces the value instead of adding a
    // duplicate.
    EXPECT_EQ(platform.keychain.itemCount(), 1u);
    EXPECT_EQ(platform.keychain.itemValue(valueQuery("FerrowToken")), "second");
    EXPECT_EQ(platform.keychain.itemAccessibility(valueQuery("FerrowToken")),
              KeychainAccessibility::afterFirstUnlockThisDeviceOnly);
    // A successful save writes no log line, and a successful read clears its telemetry phase.
    EXPECT_TRUE(logLines().empty());
    EXPECT_TRUE(telemetry.wasCleared("Keychain_Read_FerrowToken"));
}

TEST_F(KeychainHelperTest, SaveRepairsAnItemItMayNotUpdateByDeletingAndAddingIt) {
    for (KeychainStatus refusal : {ks::INVALID_OWNER_EDIT, ks::NO_SUCH_ATTRIBUTE}) {
        platform.keychain.putItem(valueQuery("FerrowToken"), "stale");
        // The injected status affects only the next update, so after delete and add the item holds
        // "fresh" and the next iteration starts clean.
        platform.keychain.injectStatus(KeychainOp::update, refusal);
        EXPECT_EQ(run(helper().save("FerrowToken", "fresh")), ks::SUCCESS) << refusal;
        EXPECT_EQ(platform.keychain.itemValue(valueQuery("FerrowToken")), "fresh");
    }
    std::vector<KeychainOp> ops;
    for (const auto& call : platform.keychain.calls()) ops.push_back(call.op);
    // Each refused update is followed by delete then add, giving three calls per refusal.
    EXPECT_EQ(ops, (std::vector<KeychainOp>{KeychainOp::update, KeychainOp::deleteItem, KeychainOp::add,
                                            KeychainOp::update, KeychainOp::deleteItem, KeychainOp::add}));
    EXPECT_TRUE(logLines().empty());
}

TEST_F(KeychainHelperTest, SaveReturnsAFailedStatusAndLogsItWithTheLaunchContext) {
    platform.processInfo.setEnvironment({{"XPC_SERVICE_NAME", "application.com.mornvale.Ferrowline"}});
    platform.keychain.injectStatus(KeychainOp::update, ks::INTERACTION_NOT_ALLOWED);
    // The failed status is returned to the caller as it is.
    EXPECT_EQ(run(helper().save("FerrowToken", "secret-value")), ks::INTERACTION_NOT_ALLOWED);
    // Drains anything the failure scheduled before the log file is checked.
    main.runUntilIdle();

    const auto lines = logLines();
    ASSERT_EQ(lines.size(), 1u);
    // The line carries the pid, the status with its message, and a launch context built from the
    // uid, the XPC_SERVICE_NAME hint and the process arguments.
    EXPECT_NE(lines[0].find(" [ERROR] [Keyring] (pid:"), std::string::npos) << lines[0];
    EXPECT_TRUE(lines[0].ends_with(
        ") save FAILED for key 'FerrowToken' \u2014 status -25308 (User interaction is not allowed.) \u2014 "
        "launchContext[uid:501 sessionEnvHint:application.com.mornvale.Ferrowline "
        "args:/Applications/Ferrowline/bin/ferrowline]"))
        << lines[0];
    // The value being saved never appears in the log.
    EXPECT_EQ(lines[0].find("secret-value"), std::string::npos);
    EXPECT_TRUE(telemetry.reports().empty());  // the caller decides
}

TEST_F(KeychainHelperTest, ReadOfAMissingKeyLogsOneInfoLineAndReportsNothing) {
    // A missing key gives nullopt with one INFO line, no report, no cleared phase and no console
    // output.
    EXPECT_EQ(run(helper().read("FerrowRefreshToken")), std::nullopt);
    main.runUntilIdle();

    // A first run has nothing stored: that is said plainly, not as an error.
    const auto lines = logLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" [INFO] [Keyring] (pid:"), std::string::npos) << lines[0];
    EXPECT_TRUE(lines[0].ends_with("read: nothing stored yet for key 'FerrowRefreshToken'")) << lines[0];
    EXPECT_TRUE(telemetry.reports().empty());
    EXPECT_TRUE(telemetry.clearedPhases().empty());
    EXPECT_TRUE(console.lines().empty());
}

TEST_F(KeychainHelperTest, ReadFailureIsReportedLaterOnTheMainExecutor) {
    platform.keychain.injectStatus(KeychainOp::copyMatching, ks::NOT_AVAILABLE);
    // What the caller sees the moment the read returns: no report yet.
    auto readThenCount = [](KeychainHelper& h, RecordingTelemetryReporter& t) -> Task<std::size_t> {
        auto value = co_await h.read("FerrowToken");
        EXPECT_EQ(value, std::nullopt);
        co_return t.reports().size();
    };
    EXPECT_EQ(run(readThenCount(helper(), telemetry)), 0u);
    // Only after draining main again does the deferred report appear, with the status and a
    // per-key phase.
    main.runUntilIdle();
    EXPECT_EQ(telemetry.reports(),
              (std::vector<R>{{"Keyring read failed for key: FerrowToken. Status: -25291", "Keychain_Read_FerrowToken"}}));
}

TEST_F(KeychainHelperTest, HashAndValueItemsWithTheSameKeyNeverSeeEachOther) {
    run(helper().save("shared.key", "value"));
    run(helper().saveHash("hash", "shared.key"));
    EXPECT_EQ(run(helper().read("shared.key")), "value");
    EXPECT_EQ(run(helper().getHash("shared.key")), "hash");
    EXPECT_EQ(platform.keychain.itemValue(hashQuery("shared.key")), "hash");
    EXPECT_EQ(platform.keychain.itemValue(valueQuery("shared.key")), "value");

    // deleteItem removes only the value item; the hash stored under the same key survives.
    run(helper().deleteItem("shared.key"));
    EXPECT_EQ(run(helper().read("shared.key")), std::nullopt);
    EXPECT_EQ(run(helper().getHash("shared.key")), "hash");
}

TEST_F(KeychainHelperTest, GetHashOfAMissingKeyPrintsNothingAndOtherFailuresAreCritical) {
    // A missing hash is only logged, once; a different failure status also prints a critical
    // console line and reports READ_FAILED_OSSTATUS with the status.
    EXPECT_EQ(run(helper().getHash("com.mornvale.Ferrowline.targets_integrity")), std::nullopt);
    main.runUntilIdle();
    EXPECT_TRUE(console.lines().empty());
    EXPECT_TRUE(telemetry.reports().empty());
    EXPECT_EQ(logLines().size(), 1u);

    platform.keychain.injectStatus(KeychainOp::copyMatching, ks::AUTH_FAILED);
    EXPECT_EQ(run(helper().getHash("com.mornvale.Ferrowline.targets_integrity")), std::nullopt);
    EXPECT_EQ(console.lines(), (std::vector<std::string>{
                                   "❌ [Keyring] Critical read error for com.mornvale.Ferrowline.targets_integrity: "
                                   "OSSTATUS_-25293"}));
    EXPECT_EQ(telemetry.reports(), (std::vector<R>{{"READ_FAILED_OSSTATUS_-25293",
                                                    "Keychain_GetHash_com.mornvale.Ferrowline.targets_integrity"}}));
}

TEST_F(KeychainHelperTest, SaveHashFailuresAreReportedAndAnAuthorisationLossAsksForARelaunch) {
    // The injected status on update makes the save fail, which prints, reports and asks for
    // exactly one relaunch naming the key and status.
    platform.keychain.injectStatus(KeychainOp::update, ks::AUTHORIZATION_CANCELLED);
    run(helper().saveHash("abc123", "model.anchor"));
    EXPECT_EQ(relaunch.reasons, (std::vector<std::string>{"saveHash('model.anchor') hit -60006"}));
    EXPECT_EQ(console.lines(),
              (std::vector<std::string>{"❌ [Keyring] Failed to save hash for model.anchor: OSSTATUS_-60006"}));
    EXPECT_EQ(telemetry.reports(), (std::vector<R>{{"SAVE_FAILED_OSSTATUS_-60006", "Keychain_SaveHash_model.anchor"}}));
    EXPECT_EQ(platform.keychain.itemValue(hashQuery("model.anchor")), std::nullopt);

    // The injection covered only one update, so this save goes through and clears the phase
    // without another relaunch.
    run(helper().saveHash("abc123", "model.anchor"));  // adds it now
    EXPECT_EQ(platform.keychain.itemValue(hashQuery("model.anchor")), "abc123");
    EXPECT_TRUE(telemetry.wasCleared("Keychain_SaveHash_model.anchor"));
    EXPECT_EQ(relaunch.reasons.size(), 1u);
}

TEST_F(KeychainHelperTest, DeleteOfAMissingItemIsQuietButOtherFailuresAreReported) {
    // Deleting a missing item reports nothing and clears its phase, but still logs the status
    // once.
    run(helper().deleteItem("FerrowToken"));
    EXPECT_TRUE(console.lines().empty());
    EXPECT_TRUE(telemetry.reports().empty());
    EXPECT_TRUE(telemetry.wasCleared("Keychain_Delete_FerrowToken"));
    EXPECT_EQ(logLines().size(), 1u);  // the not-found status is still logged

    // Any other delete failure prints a warning and reports DELETE_FAILED_OSSTATUS with the
    // status.
    platform.keychain.injectStatus(KeychainOp::deleteItem, ks::INTERACTION_NOT_ALLOWED);
    run(helper().deleteItem("FerrowToken"));
    EXPECT_EQ(console.lines(),
              (std::vector<std::string>{"⚠️ [Keyring] Delete failed for 'FerrowToken': OSSTATUS_-25308"}));
    EXPECT_EQ(telemetry.reports(),
              (std::vector<R>{{"DELETE_FAILED_OSSTATUS_-25308", "Keychain_Delete_FerrowToken"}}));
}

TEST_F(KeychainHelperTest, TextThatIsNotUtf8IsRefusedWithALogLine) {
    // Ill-formed UTF-8 is refused with PARAMETER_ERROR before any keychain call is made, so the
    // call list stays empty.
    EXPECT_EQ(run(helper().save("FerrowToken", "bad \xC3\x28")), ks::PARAMETER_ERROR);
    // saveHash takes the hash first and the key second; its refusal is logged but has no status to
    // check.
    run(helper().saveHash("\xED\xA0\x80", "anchor"));  // an encoded surrogate
    EXPECT_EQ(platform.keychain.itemCount(), 0u);
    EXPECT_TRUE(platform.keychain.calls().empty());
    const auto lines = logLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].ends_with("save('FerrowToken') failed to encode value as UTF-8")) << lines[0];
    EXPECT_TRUE(lines[1].ends_with("saveHash('anchor') failed to encode hash as UTF-8")) << lines[1];

    // Well-formed multi-byte text is stored and read back byte for byte.
    EXPECT_EQ(run(helper().save("FerrowToken", "caf\xC3\xA9 \xF0\x9F\x94\x91")), ks::SUCCESS);
    EXPECT_EQ(run(helper().read("FerrowToken")), "caf\xC3\xA9 \xF0\x9F\x94\x91");
}

TEST_F(KeychainHelperTest, AccessGroupComesFromTheIdentifierPrefixOrTheBuiltInValue) {
    EXPECT_EQ(helper().accessGroup(), "QK4TRWN8PZ.com.mornvale.Ferrowline");
    run(helper().save("FerrowToken", "t"));
    EXPECT_EQ(platform.keychain.calls().front().query.accessGroup, "QK4TRWN8PZ.com.mornvale.Ferrowline");
    EXPECT_FALSE(platform.keychain.calls().front().query.synchronizable);

    // Only a non-empty string prefix is used, with the bundle identifier appended; an empty
    // string, a non-string value or a missing key all give the built-in group.
    const std::pair<std::optional<SettingValue>, std::string> table[] = {
        {SettingValue{std::string("AB12CD34EF.")}, "AB12CD34EF.com.mornvale.Ferrowline"},
        {SettingValue{std::string("")}, "QK4TRWN8PZ.com.mornvale.Ferrowline"},
        {SettingValue{std::int64_t{42}}, "QK4TRWN8PZ.com.mornvale.Ferrowline"},
        {std::nullopt, "QK4TRWN8PZ.com.mornvale.Ferrowline"},
    };
    for (const auto& [prefix, group] : table) {
        if (prefix) {
            platform.bundle.setInfo("AppIdentifierPrefix", *prefix);
        } else {
            platform.bundle.removeInfo("AppIdentifierPrefix");
        }
        EXPECT_EQ(KeychainHelper::resolveAccessGroup(platform.bundle), group);
    }
}

}  // namespace
}  // namespace fl
