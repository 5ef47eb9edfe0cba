/*
 * Drives SecretLifecycleManager on a VirtualExecutor, so its sweeps run only when a test advances
 * virtual time, and checks both the files on disk and the exact lines the manager writes to a
 * CapturingConsole. Each test gets a fresh temporary root and a manager built at virtual time
 * zero, whose repeating hourly timer starts with it, as the first sweep at 3600 s without any
 * explicit start shows. A file is purged once it has been tracked for 300 s or more, counted from
 * its first registration. The tests also cover explicit sweeps, purging everything, adopting a
 * leftover folder and choosing that folder's path.
 */
#include "runtime/virtual_executor.h"
#include "secure_share/secret_lifecycle_manager.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

namespace fl {
namespace {

namespace fs = std::filesystem;

// manager_ is an optional so a test can destroy it early and check that its timer dies with it.
class LifecycleSweep : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "fl-lifecycle-XXXXXX").string();
        // mkdtemp replaces the trailing XXXXXX in the writable buffer and creates a fresh
        // directory, so each test gets its own root.
        root_ = fs::path(::mkdtemp(pattern.data()));
    }
    void TearDown() override {
        // The manager goes first so its timer is gone before the files it tracks are removed with
        // the root.
        manager_.reset();
        fs::remove_all(root_);
    }

    // The temporary ofstream closes at the end of the statement, so the file is complete on disk
    // before its path is returned.
    std::string secretFile(const std::string& name) {
        const auto path = root_ / name;
        std::ofstream(path) << "s3cret";
        return path.string();
    }
    // Expected wake line: at is the formatted virtual wall time, and count is how many files are
    // tracked when the sweep starts.
    static std::string wakeLine(const std::string& at, std::size_t count) {
        return "⏰ Hourly batch sweeper woke up at " + at + ". Checking " + std::to_string(count) +
               " tracked files...";
    }

    fs::path root_;
    VirtualExecutor executor_;  // wall clock starts at 2026-01-01 00:00:00 UTC
    CapturingConsole console_;
    // Built in place at virtual time zero, so the first hourly sweep lands at 3600 s.
    std::optional<SecretLifecycleManager> manager_{std::in_place, executor_, console_};
};

TEST_F(LifecycleSweep, AFile299SecondsOldSurvivesTheHourlySweepAndOne300SecondsOldGoes) {
    const auto older = secretFile("fl_A_older1");
    const auto younger = secretFile("fl_B_young1");
    // older is tracked at 3300 s and younger at 3301 s, so the 3600 s sweep sees ages 300 and 299.
    executor_.advance(3300s);
    manager_->trackSecretFile(older);
    executor_.advance(1s);
    manager_->trackSecretFile(younger);

    executor_.advance(298s);  // 3599 s: the timer has not fired yet
    EXPECT_TRUE(console_.lines().empty());

    // The limit is inclusive: 3600 − 3300 = 300 is purged, while 3600 − 3301 = 299 stays tracked
    // for the next sweep.
    executor_.advance(1s);  // 3600 s: ages 300 and 299
    EXPECT_EQ(console_.lines(),
              (std::vector<std::string>{wakeLine("2026-01-01 01:00:00 +0000", 2),
                                        "🗑️ Successfully purged abandoned secret: " + older + " (Age: 300s)"}));
    EXPECT_FALSE(fs::exists(older));
    EXPECT_TRUE(fs::exists(younger));
    EXPECT_EQ(manager_->trackedSecrets().size(), 1u);
    EXPECT_TRUE(manager_->trackedSecrets().contains(younger));

    // The timer repeats: an hour later the other file is swept too.
    console_.clear();
    executor_.advance(3600s);
    // The second sweep runs at 7200 s, so younger's age is 7200 − 3301 = 3899 s.
    EXPECT_EQ(console_.lines(),
              (std::vector<std::string>{wakeLine("2026-01-01 02:00:00 +0000", 1),
                                        "🗑️ Successfully purged abandoned secret: " + younger + " (Age: 3899s)"}));
    EXPECT_FALSE(fs::exists(younger));
    EXPECT_TRUE(manager_->trackedSecrets().empty());
}

TEST_F(LifecycleSweep, RegisteringAgainKeepsTheFirstTime) {
    const auto path = secretFile("fl_A_twice1");
    manager_->trackSecretFile(path);
    // first is the stored registration time, used below to show that a repeat registration does
    // not refresh it.
    const auto first = manager_->trackedSecrets().at(path);
    executor_.advance(200s);
    manager_->trackSecretFile(path);
    EXPECT_EQ(manager_->trackedSecrets().at(path), first);

    // If the second registration had counted, the age would be only 100 s and the file would
    // survive this sweep.
    executor_.advance(100s);  // 300 s after the first registration, 100 s after the second
    manager_->sweepExpiredSecrets();
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(LifecycleSweep, AnEmptySweepOnlyWakesUp) {
    executor_.advance(3600s);
    EXPECT_EQ(console_.lines(), (std::vector<std::string>{wakeLine("2026-01-01 01:00:00 +0000", 0)}));
}

TEST_F(LifecycleSweep, GoneFilesAreForgottenSilentlyAndFailuresAreForgottenWithALine) {
    // gone is never created; stuck is a non-empty directory, so removing it as one entry fails
    // with the system's "Directory not empty" message.
    const auto gone = (root_ / "fl_curl_secret.gone01").string();
    const auto stuck = (root_ / "fl_curl_secret.stuck1").string();
    fs::create_directories(fs::path(stuck) / "inside");  // not removable as one entry
    manager_->trackSecretFile(gone);
    manager_->trackSecretFile(stuck);

    executor_.advance(300s);
    manager_->sweepExpiredSecrets();
    // The missing file gets no line, the failed one gets a warning, and both are dropped from
    // tracking.
    EXPECT_EQ(console_.lines(),
              (std::vector<std::string>{wakeLine("2026-01-01 00:05:00 +0000", 2),
                                        "⚠️ Failed to delete file at " + stuck + ": Directory not empty"}));
    EXPECT_TRUE(manager_->trackedSecrets().empty());

    // Forgotten, so not tried again.
    console_.clear();
    manager_->sweepExpiredSecrets();
    // Virtual time has not moved, so the wake time is unchanged and nothing is left to check.
    EXPECT_EQ(console_.lines(), (std::vector<std::string>{wakeLine("2026-01-01 00:05:00 +0000", 0)}));
}

TEST_F(LifecycleSweep, ALinkIsRemovedWithoutTouchingWhatItPointsAt) {
    const auto target = secretFile("elsewhere");
    const auto link = (root_ / "fl_A_link01").string();
    fs::create_symlink(target, link);
    manager_->trackSecretFile(link);
    executor_.advance(300s);
    manager_->sweepExpiredSecrets();
    // symlink_status looks at the link itself; plain exists() would follow it to the target that
    // is still present.
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
    EXPECT_TRUE(fs::exists(target));
}

TEST_F(LifecycleSweep, ARestartedTimerReplacesTheEarlierOne) {
    executor_.advance(1800s);
    // Restarting at 1800 s makes the next sweep due at 5400 s, so nothing fires at 3600 s.
    manager_->startCleanupTimer();
    executor_.advance(1800s);  // the first timer would have fired here
    EXPECT_TRUE(console_.lines().empty());
    executor_.advance(1800s);
    EXPECT_EQ(console_.lines(), (std::vector<std::string>{wakeLine("2026-01-01 01:30:00 +0000", 0)}));
}

TEST_F(LifecycleSweep, AReleasedManagerNeverSweeps) {
    const auto path = secretFile("fl_A_left01");
    manager_->trackSecretFile(path);
    // Destroying the manager cancels its timer; two virtual hours pass with no line and the file
    // left in place.
    manager_.reset();
    executor_.advance(7200s);
    EXPECT_TRUE(console_.lines().empty());
    EXPECT_TRUE(fs::exists(path));
}

// Files a crashed run left behind are found again through the agent's own folder at start-up.
TEST_F(LifecycleSweep, PurgingAllDeletesEveryTrackedFileWhateverItsAgeAndForgetsIt) {
    // old's age counts from its tracking at 600 s, not from its creation, so purgeAll at 1000 s
    // reports 400 s; fresh was tracked at 1000 s and reports 0 s.
    const auto old = secretFile("fl_A_old");
    executor_.advance(600s);
    const auto fresh = secretFile("fl_B_fresh");
    const auto untracked = secretFile("fl_C_untracked");
    manager_->trackSecretFile(old);
    executor_.advance(400s);
    manager_->trackSecretFile(fresh);
    // A tracked path that never existed is dropped without a line, as the two expected lines show.
    manager_->trackSecretFile((root_ / "fl_D_gone").string());

    manager_->purgeAll();
    EXPECT_FALSE(fs::exists(old));
    EXPECT_FALSE(fs::exists(fresh));
    EXPECT_TRUE(fs::exists(untracked));
    EXPECT_TRUE(manager_->trackedSecrets().empty());
    EXPECT_EQ(console_.lines(), (std::vector<std::string>{"🗑️ Successfully purged abandoned secret: " + old + " (Age: 400s)",
                                                          "🗑️ Successfully purged abandoned secret: " + fresh + " (Age: 0s)"}));
}

TEST_F(LifecycleSweep, AdoptingTheFolderPurgesOldLeftoversAndTracksYoungOnes) {
    const fs::path folder = root_ / "ferrowline-secrets";
    fs::create_directory(folder);
    // Deliberately loose permissions, so the check below proves adoptFolder narrows them.
    fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_exec);
    const auto old = (folder / "fl_A_old001").string();
    const auto young = (folder / "fl_curl_secret.young1").string();
    std::ofstream(old) << "s3cret";
    std::ofstream(young) << "s3cret";
    // Backdated on the real file clock, since leftovers found on adoption are aged by their
    // modification time; the printed age is about 7200 s, so only the prefix is compared.
    fs::last_write_time(old, fs::file_time_type::clock::now() - std::chrono::hours(2));

    // On success adoptFolder returns the folder it now uses.
    ASSERT_EQ(manager_->adoptFolder(folder), folder);
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);  // narrowed: nobody else may list or enter it
    EXPECT_FALSE(fs::exists(old));
    ASSERT_EQ(console_.lines().size(), 1u);
    // rfind with position 0 matches only at the start, making this a starts-with check.
    EXPECT_EQ(console_.lines()[0].rfind("🗑️ Successfully purged abandoned secret: " + old + " (Age: 7", 0), 0u)
        << console_.lines()[0];
    EXPECT_TRUE(fs::exists(young));
    // A young leftover is tracked rather than deleted; the 3600 s sweep then finds it at least 300
    // s old and removes it.
    EXPECT_EQ(manager_->trackedSecrets().count(young), 1u);

    // The young one goes with the first hourly sweep.
    executor_.advance(3600s);
    EXPECT_FALSE(fs::exists(young));
}

TEST_F(LifecycleSweep, AFolderThatCannotBeMadePrivateIsRefused) {
    // A link in its place could point anywhere.
    const fs::path elsewhere = root_ / "elsewhere";
    fs::create_directory(elsewhere);
    const fs::path link = root_ / "link";
    fs::create_directory_symlink(elsewhere, link);
    // Every refusal below returns nullopt: a directory symlink, a regular file, a path whose
    // parent is missing, and an empty path.
    EXPECT_EQ(manager_->adoptFolder(link), std::nullopt);
    // A file in its place.
    const fs::path file = root_ / "file";
    std::ofstream(file) << "x";
    EXPECT_EQ(manager_->adoptFolder(file), std::nullopt);
    // Its parent missing.
    EXPECT_EQ(manager_->adoptFolder(root_ / "missing" / "secrets"), std::nullopt);
    EXPECT_EQ(manager_->adoptFolder(fs::path()), std::nullopt);
}

TEST(SecretFolderPath, TheRuntimeFolderWhenSetElseAPerUserFolderInTemp) {
    // An absolute runtime directory gets the folder name appended; a null, empty or relative one
    // falls back to the temp directory with a per-user name ending in the uid.
    EXPECT_EQ(secretFolderPath("/run/user/1000", "/tmp"), fs::path("/run/user/1000/ferrowline-secrets"));
    const fs::path fallback = fs::path("/var/tmp") / ("ferrowline-secrets-" + std::to_string(::getuid()));
    EXPECT_EQ(secretFolderPath(nullptr, "/var/tmp"), fallback);
    EXPECT_EQ(secretFolderPath("", "/var/tmp"), fallback);
    EXPECT_EQ(secretFolderPath("relative/dir", "/var/tmp"), fallback);
}

}  // namespace
}  // namespace fl
