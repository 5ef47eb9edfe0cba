/*
 * Starts the server program and checks three things. It must serve HTTPS with a freshly made
 * self-signed certificate. Missing TLS files must stop the start with exit code 1. The user
 * bootstrap command, run twice, must add a user only the first time, and the password it prints
 * must then sign in.
 */
#include "server_fixture.h"

#include <unistd.h>

namespace fl::test {
namespace {

TEST(ServerTls, ServesHttpsWithTheGivenCertificate) {
    // The certificate is made by the openssl tool, so the test is skipped where that tool cannot
    // be run.
    if (::access("/usr/bin/openssl", X_OK) != 0) GTEST_SKIP() << "openssl command not installed";
    TempDir temp;
    const auto cert = (temp.path() / "cert.pem").string();
    const auto key = (temp.path() / "key.pem").string();
    auto made = runProgram("/usr/bin/openssl",
                           {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                            "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=127.0.0.1"},
                           60);
    ASSERT_EQ(made.exitCode, 0) << made.err;
    ServerProcess server(temp.path() / "data", {"--tls-cert", cert, "--tls-key", key});
    EXPECT_EQ(server.firstLine(), "listening on https://127.0.0.1:" + std::to_string(server.port()));

    httplib::SSLClient tls("127.0.0.1", server.port());
    // Trusting only this certificate means verification succeeds only if the server presents the
    // given one.
    tls.set_ca_cert_path(cert.c_str());
    tls.enable_server_certificate_verification(true);
    auto page = tls.Get("/api/auth/login");
    ASSERT_TRUE(page) << httplib::to_string(page.error());
    EXPECT_EQ(page->status, 200);

    httplib::Client plain("127.0.0.1", server.port());
    plain.set_read_timeout(5);
    auto refused = plain.Get("/api/auth/login");
    // The check passes if the plain request fails outright or gets any answer other than 200.
    EXPECT_TRUE(!refused || refused->status != 200) << "no plain HTTP on a TLS port";
}

TEST(ServerTls, AMissingCertificateFileStopsTheStart) {
    TempDir temp;
    auto r = runServerCommand({"--data-dir", (temp.path() / "d").string(), "--listen", "127.0.0.1:0", "--tls-cert",
                               (temp.path() / "none.pem").string(), "--tls-key", (temp.path() / "none.key").string()});
    EXPECT_EQ(r.exitCode, 1);
    // Only requires the word TLS somewhere in the error output, not an exact message.
    EXPECT_NE(r.err.find("TLS"), std::string::npos) << r.err;
}

TEST(ServerCommandLine, BootstrapAddsAFirstUserOnceAndPrintsItsPassword) {
    TempDir temp;
    const auto dir = (temp.path() / "d").string();
    auto first = runServerCommand({"--data-dir", dir, "user", "bootstrap", "me"});
    ASSERT_EQ(first.exitCode, 0) << first.err;
    const auto at = first.out.find("password: ");
    ASSERT_NE(at, std::string::npos) << first.out;
    // Takes the text after "password: " (10 characters) up to the end of that line.
    const auto password = first.out.substr(at + 10, first.out.find('\n', at) - at - 10);

    auto second = runServerCommand({"--data-dir", dir, "user", "bootstrap", "me"});
    EXPECT_EQ(second.exitCode, 0);
    // The second run must succeed without adding anyone, printing exactly this line.
    EXPECT_EQ(second.out, "users exist; nothing done\n");

    ServerProcess server(dir);
    // Signing in with the printed password yields a non-empty result, which proves the user was
    // stored.
    EXPECT_FALSE(signIn(server, "me", password).empty());
}

}  // namespace
}  // namespace fl::test
