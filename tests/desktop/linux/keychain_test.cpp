#include "linux/linux_keychain.h"
#include "runtime/async.h"
#include "runtime/run_loop.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace fl::desktop_test {
namespace {

using namespace linux_port;
namespace ks = keychain_status;

template <typename T>
T run(RunLoopExecutor& loop, Task<T> task, Duration limit = std::chrono::seconds(5)) {
    auto h = spawn(loop, std::move(task));
    EXPECT_TRUE(loop.runUntil([&] { return h.done(); }, limit)) << "the keychain call did not answer";
    return h.get();
}

std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

KeychainQuery valueItem(const std::string& account) {
    return {account, std::string("com.example.Agent"), "GROUP.com.example.Agent", false};
}
KeychainQuery hashItem(const std::string& account) { return {account, std::nullopt, "GROUP.com.example.Agent", false}; }

class KeychainOnDesktop : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("FL_KEYCHAIN_NO_SERVICE")) GTEST_SKIP() << "runs only where a secret service exists";
    }
    RunLoopExecutor loop;
    LinuxKeychain keychain;
};

TEST_F(KeychainOnDesktop, AddReadReplaceDelete) {
    const auto q = valueItem("token-a");
    EXPECT_EQ(run(loop, keychain.copyMatching(q)).status, ks::ITEM_NOT_FOUND);
    EXPECT_EQ(run(loop, keychain.update(q, KeychainWrite{bytes("v1"), KeychainAccessibility::afterFirstUnlockThisDeviceOnly, std::nullopt})), ks::ITEM_NOT_FOUND);
    EXPECT_EQ(run(loop, keychain.add(q, KeychainWrite{bytes("v1"), KeychainAccessibility::afterFirstUnlockThisDeviceOnly, std::nullopt})), ks::SUCCESS);
    EXPECT_EQ(run(loop, keychain.add(q, KeychainWrite{bytes("v1"), KeychainAccessibility::afterFirstUnlockThisDeviceOnly, std::nullopt})), ks::DUPLICATE_ITEM);

    auto r = run(loop, keychain.copyMatching(q));
    ASSERT_EQ(r.status, ks::SUCCESS);
    EXPECT_EQ(r.data, bytes("v1"));

    EXPECT_EQ(run(loop, keychain.update(q, KeychainWrite{bytes("v2 with more bytes"), KeychainAccessibility::afterFirstUnlockThisDeviceOnly, std::nullopt})), ks::SUCCESS);
    EXPECT_EQ(run(loop, keychain.copyMatching(q)).data, bytes("v2 with more bytes"));

    EXPECT_EQ(run(loop, keychain.deleteItem(q)), ks::SUCCESS);
    EXPECT_EQ(run(loop, keychain.deleteItem(q)), ks::ITEM_NOT_FOUND);
    EXPECT_EQ(run(loop, keychain.copyMatching(q)).status, ks::ITEM_NOT_FOUND);
}

TEST_F(KeychainOnDesktop, ValueAndHashItemsUnderOneAccountStayApart) {
    const auto value = valueItem("shared-key");
    const auto hash = hashItem("shared-key");
    ASSERT_EQ(run(loop, keychain.add(value, KeychainWrite{bytes("value"), KeychainAccessibility::afterFirstUnlockThisDeviceOnly, std::nullopt})), ks::SUCCESS);
    EXPECT_EQ(run(loop, keychain.copyMatching(hash)).status, ks::ITEM_NOT_FOUND);
    ASSERT_EQ(run(loop, keychain.add(hash, KeychainWrite{bytes("hash"), KeychainAccessibility::afterFirstUnlockThisDeviceOnly, std::nullopt})), ks::SUCCESS);
    EXPECT_EQ(run(loop, keychain.copyMatching(value)).data, bytes("value"));
    EXPECT_EQ(run(loop, keychain.copyMatching(hash)).data, bytes("hash"));
    EXPECT_EQ(run(loop, keychain.deleteItem(hash)), ks::SUCCESS);
    EXPECT_EQ(run(loop, keychain.copyMatching(value)).data, bytes("value"));
    EXPECT_EQ(run(loop, keychain.deleteItem(value)), ks::SUCCESS);
}

// Run on a bus without any secret service (see CMakeLists): every call answers quickly with a
// non-zero status instead of hanging or passing for success.
TEST(KeychainWithoutService, EveryCallAnswersNotAvailableWithinASecond) {
    if (!std::getenv("FL_KEYCHAIN_NO_SERVICE")) GTEST_SKIP() << "needs a bus without a secret service";
    RunLoopExecutor loop;
    LinuxKeychain keychain;
    const auto q = valueItem("token");
    const auto start = MonoClock::now();
    EXPECT_EQ(run(loop, keychain.copyMatching(q)).status, ks::NOT_AVAILABLE);
    EXPECT_EQ(run(loop, keychain.add(q, KeychainWrite{bytes("x"), KeychainAccessibility::afterFirstUnlockThisDeviceOnly, std::nullopt})), ks::NOT_AVAILABLE);
    EXPECT_EQ(run(loop, keychain.deleteItem(q)), ks::NOT_AVAILABLE);
    EXPECT_LT(MonoClock::now() - start, std::chrono::seconds(3));
    EXPECT_TRUE(keychain.errorMessage(ks::NOT_AVAILABLE).has_value());
}

}  // namespace
}  // namespace fl::desktop_test
