/*
 * Test fixture that gives each test a temporary folder, a store in it, a registered user and a
 * running server process, plus HTTP and admin-command helpers bound to them. SetUp adds the user
 * through the command line, starts the server, then signs in and keeps the access token that
 * postJson attaches to every post. Subclasses override serverArgs to add server flags, and
 * startServer can be called again to restart on the same store with them.
 */
#pragma once

#include "server_process.h"
#include "test_store.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>

namespace fl::test {

// A running server with one user signed in, on the store under test.
class ServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        addUser(store.args(), "alice", "correct horse");
        startServer();
        token = signIn(*server, "alice", "correct horse");
    }
    virtual std::vector<std::string> serverArgs() const { return {}; }

    std::filesystem::path dataDir() const { return temp.path() / "data"; }

    void startServer() {
        // Resetting first stops the old process (its destructor sends SIGTERM and waits for it)
        // before a new one starts on the same data folder.
        server.reset();
        auto args = store.args();
        const auto extra = serverArgs();
        args.insert(args.end(), extra.begin(), extra.end());
        server.emplace(dataDir(), args);
    }

    CommandResult admin(std::vector<std::string> args) {
        const auto where = store.args();
        args.insert(args.begin(), where.begin(), where.end());
        return runServerCommand(args);
    }
    nlohmann::json adminList(const std::string& what) {
        auto r = admin({what, "list", "--json"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return nlohmann::json::parse(r.out);
    }

    // An empty `with` sends no Authorization header; any other value is sent as a bearer token.
    httplib::Result get(const std::string& path, const std::string& with) {
        auto c = server->client();
        return with.empty() ? c.Get(path.c_str()) : c.Get(path.c_str(), bearer(with));
    }
    httplib::Result post(const std::string& path, const std::string& body, const std::string& with) {
        auto c = server->client();
        return with.empty() ? c.Post(path.c_str(), body, "application/json")
                            : c.Post(path.c_str(), bearer(with), body, "application/json");
    }
    httplib::Result postJson(const std::string& path, const nlohmann::json& body) {
        return post(path, body.dump(), token);
    }
    // Dereferences the result, so the request must have got a response, and throws from
    // nlohmann::json::parse if the body is not JSON.
    static nlohmann::json bodyOf(const httplib::Result& r) { return nlohmann::json::parse(r->body); }

    TempDir temp;
    // Members are built in declaration order and destroyed in reverse, so temp exists before store
    // uses its path and server stops before temp removes the folder.
    TestStore store{temp.path() / "data"};
    std::optional<ServerProcess> server;
    std::string token;
};

}  // namespace fl::test
