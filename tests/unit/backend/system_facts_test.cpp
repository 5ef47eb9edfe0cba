/*
 * Checks three helpers against fixed inputs. The first builds an operating-system label from
 * os-release text and a kernel string. The second pulls user and system CPU ticks out of a process
 * stat line. The third turns successive tick readings into a share of one core.
 */
#include "backend/system_facts.h"

#include <gtest/gtest.h>

namespace fl {
namespace {

TEST(SystemFacts, OperatingSystemNameComesFromOsReleaseAndTheKernel) {
    const std::string debian =
        "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n"
        "VERSION=\"12 (bookworm)\"\nID=debian\n";
    // Each row pairs os-release text and a kernel string with the expected label. The rows cover
    // quoted and unquoted values, a comment line, CRLF endings with escaped quotes, empty input,
    // and lines with no usable key.
    const struct {
        std::string osRelease, kernel, expected;
    } table[] = {
        {debian, "6.1.0-18-amd64\n", "Debian GNU/Linux 12 (bookworm) (kernel 6.1.0-18-amd64)"},
        {"# comment\nNAME=Fedora Linux\nVERSION='39 (Workstation Edition)'\n", "6.5.6",
         "Fedora Linux 39 (Workstation Edition) (kernel 6.5.6)"},
        {"PRETTY_NAME=\"Say \\\"hi\\\"\"\r\n", "", "Say \"hi\""},
        {"", "6.1.0", "Linux (kernel 6.1.0)"},
        {"garbage without equals\n=value\n", "", "Linux"},
    };
    for (const auto& c : table) EXPECT_EQ(describeOperatingSystem(c.osRelease, c.kernel), c.expected);
}

TEST(SystemFacts, ProcessStatIsReadPastACommandNameWithBlanksAndParentheses) {
    // The command name holds blanks and nested parentheses, so fields must be counted after the
    // last closing parenthesis. Counted that way, fields 14 and 15 are 250 and 75.
    const auto ticks =
        parseProcessStat("4242 (my (odd) app) S 1 4242 4242 0 -1 4194560 1000 0 0 0 250 75 0 0 20 0 9 0 12345 ...\n");
    ASSERT_TRUE(ticks);
    EXPECT_EQ(ticks->user, 250u);
    EXPECT_EQ(ticks->system, 75u);
    // Too few fields, no parenthesis at all, or a non-numeric tick field each give no result.
    EXPECT_EQ(parseProcessStat("4242 (short) S 1 2 3"), std::nullopt);
    EXPECT_EQ(parseProcessStat("no parenthesis at all"), std::nullopt);
    EXPECT_EQ(parseProcessStat("1 (x) S 1 1 1 0 -1 0 0 0 0 0 12a 3 0"), std::nullopt);
}

TEST(SystemFacts, CpuUsageIsTheShareOfOneCoreBetweenReadingsCappedAt100) {
    CpuUsageSampler sampler(100);  // 100 ticks per second
    const TimePoint t0{};
    EXPECT_EQ(sampler.sample({100, 0}, t0), std::nullopt);                   // first reading
    // The readings go from (100,0) to (120,5), which is 25 ticks. At 100 ticks per second over 1 s
    // that is 0.25 s of CPU, or 25 % of one core.
    EXPECT_DOUBLE_EQ(*sampler.sample({120, 5}, t0 + std::chrono::seconds(1)), 25.0);  // 25 ticks in 1 s
    // 300 + 100 = 400 ticks in 1 s is 400 %, and the cap holds it at 100.
    EXPECT_DOUBLE_EQ(*sampler.sample({420, 105}, t0 + std::chrono::seconds(2)), 100.0);  // 4 cores busy, capped
    // A reading at the same instant as the previous one gives no value.
    EXPECT_EQ(sampler.sample({420, 105}, t0 + std::chrono::seconds(2)), std::nullopt);  // no time passed
}

}  // namespace
}  // namespace fl
