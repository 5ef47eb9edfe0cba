/*
 * Table test for checkRequest, which looks at the bytes received so far and reports whether the
 * request is ready to hand on, must wait for more, or is too large, and whether the client sent
 * Expect: 100-continue.
 */
#include "server/connection_gate.h"

#include <gtest/gtest.h>

namespace fl::server {
namespace {

// When the connection loop may hand a request to a thread: only once nothing is left to wait for.
TEST(RequestReadinessTest, ARequestIsReadyOnlyWhenItsHeadersAndSmallBodyHaveArrived) {
    using R = RequestReadiness;
    // A 64-byte header cap means the 100-character path is too large whether or not the headers
    // are complete. With a 16-byte body cap, a 900-byte body is ready once its first 16 bytes
    // arrive. Malformed lengths, bad chunk framing, overlong chunk sizes and chunks larger than
    // the buffered body are all ready, so the handler refuses them. A chunked body waits until the
    // zero chunk and its closing empty line, with any trailer before that line.
    constexpr std::size_t headerCap = 64;
    constexpr std::size_t bodyCap = 16;
    const std::string big(100, 'x');
    struct Case {
        const char* name;
        std::string received;
        R expected;
        bool expectsContinue = false;
    };
    const std::vector<Case> cases{
        {"headers still arriving", "GET / HTTP/1.1\r\nHost: x\r\n", R::waiting},
        {"headers complete, no body", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", R::ready},
        {"bare newlines end headers too", "GET / HTTP/1.1\nHost: x\n\n", R::ready},
        {"headers past the cap", "GET /" + big + " HTTP/1.1\r\n", R::tooLarge},
        {"complete headers past the cap", "GET /" + big + " HTTP/1.1\r\n\r\n", R::tooLarge},
        {"small body incomplete", "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nab", R::waiting},
        {"small body complete", "POST / HTTP/1.1\r\ncontent-length: 5\r\n\r\nabcde", R::ready},
        {"large body: ready after the first part", "POST / HTTP/1.1\r\nContent-Length: 900\r\n\r\n" + std::string(16, 'a'), R::ready},
        {"large body: waits for the first part", "POST / HTTP/1.1\r\nContent-Length: 900\r\n\r\nabc", R::waiting},
        {"malformed length is the handler's to refuse", "POST / HTTP/1.1\r\nContent-Length: 5x\r\n\r\n", R::ready},
        {"chunked, incomplete", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nab", R::waiting},
        {"chunked, last chunk without its empty line", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n", R::waiting},
        {"chunked, complete", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", R::ready},
        {"chunked, complete with a trailer", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1;x=y\r\na\r\n0\r\nT: v\r\n\r\n", R::ready},
        {"chunked, bad framing", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", R::ready},
        {"chunked, huge chunk size", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffffff\r\n", R::ready},
        {"chunked past the buffered body", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n100\r\n" + std::string(20, 'a'), R::ready},
        {"expects 100-continue", "POST / HTTP/1.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n", R::waiting, true},
    };
    // Both readiness and the 100-continue flag are compared for every case, so a case that leaves
    // expectsContinue unset asserts that it is false.
    for (const auto& c : cases) {
        const auto check = checkRequest(c.received, headerCap, bodyCap);
        EXPECT_EQ(check.readiness, c.expected) << c.name;
        EXPECT_EQ(check.expectsContinue, c.expectsContinue) << c.name;
    }
}

}  // namespace
}  // namespace fl::server
