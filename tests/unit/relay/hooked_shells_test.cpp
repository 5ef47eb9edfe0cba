#include "interception/hooked_shells.h"

#include "sim/sim_relay.h"

#include <gtest/gtest.h>

namespace fl {
namespace {

// Processes of the user unless named otherwise, started at tick 100 unless reused.
class FakeProcessTable : public sim::SimProcessTable {
public:
    void add(Pid pid, Pid parent, std::uint32_t uid = 1000, std::uint64_t start = 100) {
        SimProcessTable::add(pid, parent, "p" + std::to_string(pid), uid, start);
    }
};

constexpr std::uint32_t USER = 1000;
constexpr Pid XTERM = 300;
constexpr Pid SHELL = 301;

class HookedShellsTest : public ::testing::Test {
protected:
    HookedShellsTest() {
        table.add(1, 0, 0);
        table.add(XTERM, 1);
        table.add(SHELL, XTERM);
    }
    // A program in the foreground of the shell's terminal (an editor, a REPL).
    void runInForeground(Pid program) {
        table.add(program, SHELL);
        table.at(SHELL).terminalForegroundGroup = program;
    }
    FakeProcessTable table;
    HookedShells shells{table, USER};
};

TEST_F(HookedShellsTest, AHookedShellAtItsPromptOwnsItsTerminalsReturnAndOnlyThen) {
    EXPECT_FALSE(shells.ownsReturnIn(XTERM));
    ASSERT_TRUE(shells.add(SHELL));
    EXPECT_EQ(shells.terminalOf(SHELL), std::optional<Pid>(XTERM));
    EXPECT_TRUE(shells.ownsReturnIn(XTERM));
    // Another terminal is none of its business.
    EXPECT_FALSE(shells.ownsReturnIn(999));

    runInForeground(400);
    EXPECT_FALSE(shells.ownsReturnIn(XTERM));
    table.at(SHELL).terminalForegroundGroup = SHELL;
    EXPECT_TRUE(shells.ownsReturnIn(XTERM));
}

TEST_F(HookedShellsTest, AShellThatEndedOrWhoseIdWasReusedNoLongerOwnsAnything) {
    ASSERT_TRUE(shells.add(SHELL));
    table.at(SHELL).startTime = 999;  // another process under the same id
    EXPECT_FALSE(shells.ownsReturnIn(XTERM));
    EXPECT_FALSE(shells.terminalOf(SHELL));
    table.remove(SHELL);
    EXPECT_FALSE(shells.ownsReturnIn(XTERM));
}

TEST_F(HookedShellsTest, OnlyLiveProcessesOfThisUserAreRecorded) {
    table.add(500, XTERM, 0);
    EXPECT_FALSE(shells.add(500));
    EXPECT_FALSE(shells.add(12345));
    EXPECT_FALSE(shells.ownsReturnIn(XTERM));
}

TEST_F(HookedShellsTest, TheRegistryStaysBoundedAndDropsEndedShellsFirst) {
    for (Pid pid = 1000; pid < 1000 + static_cast<Pid>(HookedShells::MAX_SHELLS); ++pid) {
        table.add(pid, XTERM);
        ASSERT_TRUE(shells.add(pid));
    }
    table.add(5000, XTERM);
    EXPECT_FALSE(shells.add(5000));
    table.remove(1000);
    EXPECT_TRUE(shells.add(5000));
}

TEST_F(HookedShellsTest, AncestryIsFollowedOnlyThroughThisUsersProcessesAndALimitedDepth) {
    // shell -> subshell -> client
    table.add(302, SHELL);
    table.add(303, 302);
    EXPECT_TRUE(shells.isAncestor(SHELL, 303, 4));
    EXPECT_TRUE(shells.isAncestor(303, 303, 0));
    EXPECT_FALSE(shells.isAncestor(SHELL, 303, 1));
    EXPECT_FALSE(shells.isAncestor(SHELL, XTERM, 4));
    // A claim of a shell the sender does not descend from.
    table.add(600, 1);
    EXPECT_FALSE(shells.isAncestor(SHELL, 600, 4));
    // Through a process of another user: refused.
    table.at(302).uid = 0;
    EXPECT_FALSE(shells.isAncestor(SHELL, 303, 4));
}

}  // namespace
}  // namespace fl
