#include "monitor_fixture.h"

#include "interception/hooked_shells.h"
#include "sim/sim_relay.h"

namespace fl {
namespace {

constexpr std::uint32_t USER = 1000;
constexpr Pid SHELL = 7001;

struct ShellsOfTheSession {
    sim::SimProcessTable table;
    HookedShells shells{table, USER};
};

// The chat app stands for a terminal window whose process started a shell.
class HookedTerminalTest : public ::testing::Test, protected ShellsOfTheSession, public testing::MonitorFixture {
protected:
    HookedTerminalTest() : MonitorFixture(sim::TapDelivery::synchronous, nullptr, &shells) {
        table.add(SHELL, chat.pid, "bash", USER);
        monitorChat();
        startListening();
    }
};

// The hook in the shell decides the line; holding the key too would check one Return twice.
TEST_F(HookedTerminalTest, ReturnGoesStraightToAHookedShellAtItsPromptAndIsHeldOtherwise) {
    // Not registered yet: the key hold decides.
    EXPECT_FALSE(platform.desktop.pressKey(key_code::RETURN, 0));
    EXPECT_EQ(events().size(), 1u);

    ASSERT_TRUE(shells.add(SHELL));
    received->clear();
    EXPECT_TRUE(platform.desktop.pressKey(key_code::RETURN, 0));
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(platform.desktop.receivedKeyDowns(chat.pid).size(), 1u);

    // An editor runs in the foreground: the hook is out of the loop, the key is held.
    table.at(SHELL).terminalForegroundGroup = 7002;
    EXPECT_FALSE(platform.desktop.pressKey(key_code::RETURN, 0));
    EXPECT_EQ(events().size(), 1u);
}

constexpr Pid HOST = 7101;

struct BrowsersOfTheSession {
    sim::SimProcessTable table;
    CoveredBrowsers browsers{table, USER};
};

// The chat app stands for a browser whose extension started our native-messaging host.
class CoveredBrowserTest : public ::testing::Test, protected BrowsersOfTheSession, public testing::MonitorFixture {
protected:
    CoveredBrowserTest() : MonitorFixture(sim::TapDelivery::synchronous, nullptr, nullptr, &browsers) {
        table.add(ProcessFacts{HOST, chat.pid, HOST, 0, USER, 1, "ferrowline-nati"});
        monitorChat();
        startListening();
    }
};

// The extension holds Return and Send inside the page; holding them here too would prompt twice.
TEST_F(CoveredBrowserTest, ReturnAndSendGoStraightToACoveredBrowserWhileItsHostLives) {
    EXPECT_FALSE(platform.desktop.pressKey(key_code::RETURN, 0));
    EXPECT_FALSE(platform.desktop.click(chat.sendCenter()));
    EXPECT_EQ(events().size(), 2u);

    ASSERT_EQ(browsers.add(HOST), std::optional<Pid>(chat.pid));
    received->clear();
    EXPECT_TRUE(platform.desktop.pressKey(key_code::RETURN, 0));
    EXPECT_TRUE(platform.desktop.click(chat.sendCenter()));
    EXPECT_TRUE(events().empty());

    // The host is gone: the browser is held again.
    table.remove(HOST);
    EXPECT_FALSE(platform.desktop.pressKey(key_code::RETURN, 0));
    EXPECT_EQ(events().size(), 1u);
}

}  // namespace
}  // namespace fl
