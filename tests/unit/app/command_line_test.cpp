/*
 * Checks the parsing of command-line options and sign-in links, and the round trip of a request
 * that is forwarded to an instance that is already running. The forwarded form is JSON text that
 * fromForwarded reads back, leaving out the server address.
 */
#include "app/command_line.h"

#include <gtest/gtest.h>

namespace fl {
namespace {

TEST(CommandLine, OptionsLinksAndMistakes) {
    // The trailing slash is trimmed from the server address, and the link after --sign-in ends up
    // in urls.
    const auto c = CommandLine::parse({"--server", "http://127.0.0.1:9000/", "--sign-in", "ferrowline://auth?token=a"});
    EXPECT_FALSE(c.error);
    EXPECT_EQ(c.server, "http://127.0.0.1:9000");
    EXPECT_TRUE(c.signIn);
    EXPECT_EQ(c.urls, std::vector<std::string>{"ferrowline://auth?token=a"});
    // The --server=URL form is accepted as well as a separate argument.
    EXPECT_EQ(CommandLine::parse({"--server=https://x.example"}).server, "https://x.example");
    EXPECT_TRUE(CommandLine::parse({"--replace"}).replace);
    EXPECT_TRUE(CommandLine::parse({"--help"}).help);
    EXPECT_TRUE(CommandLine::parse({"--version"}).version);
    // An error is reported for a missing value, a scheme other than http or https, a space inside
    // the address, and an unknown option.
    EXPECT_EQ(CommandLine::parse({"--server"}).error, "--server needs a URL");
    EXPECT_TRUE(CommandLine::parse({"--server", "ftp://x"}).error);
    EXPECT_TRUE(CommandLine::parse({"--server", "http://x y"}).error);
    EXPECT_EQ(CommandLine::parse({"--bogus"}).error, "unknown option --bogus");
}

TEST(CommandLine, TheForwardedRequestIsTheSameRequest) {
    const auto c = CommandLine::parse({"--server", "http://s", "--sign-in", "ferrowline://auth?token=a&state=b"});
    const auto back = CommandLine::fromForwarded(c.forwarded());
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->signIn);
    EXPECT_EQ(back->urls, c.urls);
    // The server address belongs to the run that was started with it, not to the running one.
    EXPECT_FALSE(back->server);
    // Text that is not JSON gives no result, and any entry of urls that is not a string is
    // dropped.
    EXPECT_FALSE(CommandLine::fromForwarded("not json"));
    EXPECT_EQ(CommandLine::fromForwarded(R"({"urls": [1, "x"]})")->urls, std::vector<std::string>{"x"});
}

}  // namespace
}  // namespace fl
