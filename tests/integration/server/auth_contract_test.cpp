#include "server_fixture.h"

#include <sys/stat.h>

#include <fstream>

namespace fl::test {
namespace {

using nlohmann::json;

TEST_F(ServerTest, FirstLineNamesTheLoopbackAddressAndPort) {
    EXPECT_EQ(server->firstLine(), "listening on http://127.0.0.1:" + std::to_string(server->port()));
}

TEST_F(ServerTest, DataFolderIsPrivateToItsOwner) {
    struct stat st{};
    ASSERT_EQ(::stat(dataDir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    for (const auto& entry : std::filesystem::directory_iterator(dataDir())) {
        ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0077, 0u) << entry.path();
    }
}

TEST_F(ServerTest, SignInPageShowsTheFormAndASuccessfulSignInRedirectsToTheDeepLink) {
    auto page = get("/api/auth/login", "");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("name=\"username\""), std::string::npos);
    EXPECT_NE(page->body.find("name=\"password\""), std::string::npos);

    auto c = server->client();
    auto res = c.Post("/api/auth/login", httplib::Params{{"username", "alice"}, {"password", "correct horse"}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 303);
    const auto location = res->get_header_value("Location");
    EXPECT_EQ(location.rfind("ferrowline://auth?token=", 0), 0u) << location;
    EXPECT_NE(location.find("&refreshToken="), std::string::npos) << location;

    std::string refresh;
    const auto access = signIn(*server, "alice", "correct horse", &refresh);
    EXPECT_EQ(access.size(), 64u) << "32 random bytes in hexadecimal";
    EXPECT_EQ(refresh.size(), 64u);
    EXPECT_NE(access, token) << "every sign-in gets its own token";
    auto apps = get("/api/targeting/apps", access);
    ASSERT_TRUE(apps);
    EXPECT_EQ(apps->status, 200);
}

TEST_F(ServerTest, FailedSignInShowsThePageAgainWith401) {
    const std::vector<httplib::Params> attempts{
        {{"username", "alice"}, {"password", "wrong"}},
        {{"username", "nobody"}, {"password", "correct horse"}},
        {{"username", "alice"}},
        {},
    };
    for (const auto& params : attempts) {
        auto c = server->client();
        auto res = c.Post("/api/auth/login", params);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 401);
        EXPECT_TRUE(res->get_header_value("Location").empty());
        EXPECT_NE(res->body.find("Incorrect user name or password."), std::string::npos);
        EXPECT_NE(res->body.find("<form"), std::string::npos);
    }
}

TEST_F(ServerTest, SignInPageEscapesTheEchoedUserName) {
    auto c = server->client();
    auto res = c.Post("/api/auth/login", httplib::Params{{"username", "\"><script>x()</script>"}, {"password", "p"}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body.find("<script>x()"), std::string::npos);
    EXPECT_NE(res->body.find("&lt;script&gt;"), std::string::npos);
}

TEST_F(ServerTest, EveryAuthenticatedEndpointAnswers401WithoutAValidBearer) {
    struct Call {
        std::string method, path, body;
    };
    const std::vector<Call> calls{
        {"GET", "/api/targeting/apps", ""},
        {"GET", "/api/secret-rules", ""},
        {"GET", "/api/allowlist", ""},
        {"POST", "/api/allowlist", R"({"id":"0190A2B4-0000-7000-8000-000000000001","value":")" + std::string(64, 'a') + R"(","type":"EXACT"})"},
        {"POST", "/api/sync/heartbeats", R"({"hostname":"Linux","agentVersion":"1","policyVersion":"1","osVersion":"x"})"},
        {"POST", "/api/sync/logs", "[]"},
        {"POST", "/api/telemetry/error", "{}"},
        {"POST", "/api/secret-shares", "{}"},
    };
    for (const auto& call : calls) {
        for (const std::string& with : {std::string(), std::string("not-a-token"), std::string(64, '0')}) {
            auto res = call.method == "GET" ? get(call.path, with) : post(call.path, call.body, with);
            ASSERT_TRUE(res) << call.path;
            EXPECT_EQ(res->status, 401) << call.method << " " << call.path << " with '" << with << "'";
            EXPECT_EQ(bodyOf(res)["error"].get<std::string>().rfind("unauthorized", 0), 0u);
        }
    }
    // A malformed Authorization header is no bearer either.
    auto c = server->client();
    auto res = c.Get("/api/targeting/apps", httplib::Headers{{"Authorization", token}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401);
}

TEST_F(ServerTest, RefreshReplacesTheTokenAndRetiresTheOldOne) {
    auto res = post("/api/auth/refresh-legacy", json{{"token", token}}.dump(), "");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    const auto fresh = bodyOf(res)["accessToken"].get<std::string>();
    EXPECT_EQ(fresh.size(), 64u);
    EXPECT_NE(fresh, token);
    EXPECT_EQ(get("/api/targeting/apps", fresh)->status, 200);
    EXPECT_EQ(get("/api/targeting/apps", token)->status, 401);
    EXPECT_EQ(post("/api/auth/refresh-legacy", json{{"token", token}}.dump(), "")->status, 401)
        << "a retired token cannot be renewed twice";
}

TEST_F(ServerTest, RefreshRejectsUnknownTokensAndMalformedBodies) {
    const std::vector<std::pair<std::string, int>> cases{
        {json{{"token", std::string(64, 'f')}}.dump(), 401},
        {json{{"token", "short"}}.dump(), 401},
        {json{{"token", 42}}.dump(), 400},
        {json::object().dump(), 400},
        {"[]", 400},
        {"not json", 400},
    };
    for (const auto& [body, status] : cases) {
        auto res = post("/api/auth/refresh-legacy", body, "");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, status) << body;
        EXPECT_TRUE(bodyOf(res).contains("error")) << body;
    }
}

class ExpiredTokenTest : public ServerTest {
protected:
    std::vector<std::string> serverArgs() const override { return {"--access-ttl", "0"}; }
};

TEST_F(ExpiredTokenTest, AnExpiredTokenIs401ButRenewsInsideTheRefreshWindow) {
    EXPECT_EQ(get("/api/targeting/apps", token)->status, 401);
    auto res = post("/api/auth/refresh-legacy", json{{"token", token}}.dump(), "");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_TRUE(bodyOf(res)["accessToken"].is_string());
}

class NoRefreshWindowTest : public ServerTest {
protected:
    std::vector<std::string> serverArgs() const override { return {"--access-ttl", "0", "--refresh-window", "0"}; }
};

TEST_F(NoRefreshWindowTest, AnExpiredTokenOutsideTheWindowCannotBeRenewed) {
    EXPECT_EQ(get("/api/targeting/apps", token)->status, 401);
    auto res = post("/api/auth/refresh-legacy", json{{"token", token}}.dump(), "");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401);
}

class ThrottledLoginTest : public ServerTest {
protected:
    std::vector<std::string> serverArgs() const override { return {"--login-max-failures", "3"}; }
};

TEST_F(ThrottledLoginTest, RepeatedFailuresBlockFurtherAttemptsEvenWithTheRightPassword) {
    auto c = server->client();
    for (int i = 0; i < 3; ++i) {
        auto res = c.Post("/api/auth/login", httplib::Params{{"username", "alice"}, {"password", "guess"}});
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 401);
    }
    auto res = c.Post("/api/auth/login", httplib::Params{{"username", "alice"}, {"password", "correct horse"}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 429);
    EXPECT_TRUE(res->get_header_value("Location").empty());
}

TEST(ServerCommandLine, UserAddRefusesDuplicatesAndBadNamesAndGeneratesPasswordsOnRequest) {
    TempDir temp;
    const auto dir = (temp.path() / "d").string();
    EXPECT_EQ(runServerCommand({"--data-dir", dir, "user", "add", "bob", "--password-stdin"}, "pw\n").exitCode, 0);
    auto again = runServerCommand({"--data-dir", dir, "user", "add", "bob", "--password-stdin"}, "pw\n");
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_NE(again.err.find("already exists"), std::string::npos);
    EXPECT_EQ(runServerCommand({"--data-dir", dir, "user", "add", "bad name", "--password-stdin"}, "pw\n").exitCode, 1);
    EXPECT_EQ(runServerCommand({"--data-dir", dir, "user", "add", "carol", "--password-stdin"}, "\n").exitCode, 1);
    auto generated = runServerCommand({"--data-dir", dir, "user", "add", "dave", "--generate-password"});
    ASSERT_EQ(generated.exitCode, 0) << generated.err;
    const auto at = generated.out.find("password: ");
    ASSERT_NE(at, std::string::npos);
    const auto password = generated.out.substr(at + 10, generated.out.find('\n', at) - at - 10);
    EXPECT_EQ(password.size(), 24u);

    ServerProcess server(dir);
    EXPECT_FALSE(signIn(server, "dave", password).empty());
    EXPECT_EQ(runServerCommand({"--data-dir", dir, "user", "list"}).out, "bob\ndave\n");
}

TEST(ServerCommandLine, AnOpenFolderIsTightenedOnlyWhenItIsEmptyOrAlreadyOurs) {
    TempDir temp;
    const auto empty = temp.path() / "empty";
    const auto foreign = temp.path() / "foreign";
    std::filesystem::create_directories(empty);
    std::filesystem::create_directories(foreign);
    std::ofstream(foreign / "notes.txt") << "someone else's";
    for (const auto& dir : {empty, foreign}) ::chmod(dir.c_str(), 0755);

    EXPECT_EQ(runServerCommand({"--data-dir", empty.string(), "user", "list"}).exitCode, 0);
    struct stat st{};
    ::stat(empty.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    auto refused = runServerCommand({"--data-dir", foreign.string(), "user", "list"});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.err.find("open to other users"), std::string::npos) << refused.err;
    ::stat(foreign.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0755u) << "left as it was";
    EXPECT_FALSE(std::filesystem::exists(foreign / "ferrowline-server.sqlite"));
}

TEST(ServerCommandLine, BadOptionsAreUsageErrors) {
    TempDir temp;
    const auto dir = (temp.path() / "d").string();
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--listen", "127.0.0.1:0"},
             {"--data-dir", dir, "--listen", "nowhere"},
             {"--data-dir", dir, "--access-ttl", "-5"},
             {"--data-dir", dir, "--tls-cert", "x.pem"},
             {"--data-dir", dir, "--bogus"},
             {"--data-dir", dir, "frobnicate"},
         }) {
        EXPECT_EQ(runServerCommand(args).exitCode, 2) << args.back();
    }
}

}  // namespace
}  // namespace fl::test
