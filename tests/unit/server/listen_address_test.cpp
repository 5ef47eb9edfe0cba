/*
 * Table test for parseListen, which splits a listen address into host and port.
 */
#include "server/server_options.h"

#include <gtest/gtest.h>

namespace fl::server {
namespace {

// Brackets are removed from IPv6 hosts and ports run from 0 to 65535. A missing host or port,
// trailing characters, a negative value and zero-padding are refused.
TEST(ListenAddress, ParsesHostAndPortIncludingBracketedIpv6) {
    struct Case {
        std::string text;
        bool ok;
        std::string host;
        int port;
    };
    const std::vector<Case> cases{
        {"127.0.0.1:0", true, "127.0.0.1", 0},
        {"0.0.0.0:8443", true, "0.0.0.0", 8443},
        {"[::1]:65535", true, "::1", 65535},
        {"localhost:80", true, "localhost", 80},
        {"127.0.0.1", false, "", 0},
        {":8080", false, "", 0},
        {"127.0.0.1:", false, "", 0},
        {"127.0.0.1:65536", false, "", 0},
        {"127.0.0.1:-1", false, "", 0},
        {"127.0.0.1:80a", false, "", 0},
        {"127.0.0.1:0000080", false, "", 0},
    };
    for (const auto& c : cases) {
        // Sentinel values show that a refused address leaves host unchanged.
        std::string host = "unchanged";
        int port = -7;
        EXPECT_EQ(parseListen(c.text, host, port), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(host, c.host) << c.text;
            EXPECT_EQ(port, c.port) << c.text;
        } else {
            EXPECT_EQ(host, "unchanged") << c.text;
        }
    }
}

}  // namespace
}  // namespace fl::server
