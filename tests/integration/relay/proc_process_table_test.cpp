#include "posix/proc_process_table.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

namespace fl::posix {
namespace {

TEST(ProcStat, TheCommandNameEndsAtTheLastParenthesisWhateverItHolds) {
    // Fields after the name: state ppid pgrp session tty tpgid flags ... starttime (the 22nd field).
    const std::string tail = " S 300 301 301 34816 305 4194304 0 0 0 0 0 0 0 0 20 0 1 0 987654 0 0\n";
    for (const std::string name : {"bash", "my (weird) shell", ") S 1 1", "a b"}) {
        SCOPED_TRACE(name);
        const auto facts = parseProcStat("301 (" + name + ")" + tail);
        ASSERT_TRUE(facts);
        EXPECT_EQ(facts->pid, 301);
        EXPECT_EQ(facts->name, name);
        EXPECT_EQ(facts->parent, 300);
        EXPECT_EQ(facts->processGroup, 301);
        EXPECT_EQ(facts->terminalForegroundGroup, 305);
        EXPECT_EQ(facts->startTime, 987654u);
    }
    for (const std::string& bad : {std::string(), std::string("301 bash S 300"), std::string("301 (bash) S 300 301"), "x (bash)" + tail}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parseProcStat(bad));
    }
}

TEST(ProcProcessTable, ReadsThisProcessAndTellsAnEndedOneFromALiveOne) {
    ProcProcessTable table;
    const auto self = table.facts(::getpid());
    ASSERT_TRUE(self);
    EXPECT_EQ(self->pid, ::getpid());
    EXPECT_EQ(self->parent, ::getppid());
    EXPECT_EQ(self->processGroup, ::getpgrp());
    EXPECT_EQ(self->uid, ::geteuid());
    EXPECT_GT(self->startTime, 0u);

    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    EXPECT_FALSE(table.facts(child));
    EXPECT_FALSE(table.facts(0));
    EXPECT_FALSE(table.facts(-1));
}

}  // namespace
}  // namespace fl::posix
