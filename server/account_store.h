#pragma once

// Users, sign-in sessions and access tokens. Tokens are 32 random bytes handed out once and stored
// only as their SHA-256; a session (one sign-in of one agent) outlives the tokens rotated under it
// and is what the device registry keys on.

#include "server/database.h"
#include "server/password_hasher.h"
#include "server/server_clock.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace fl::server {

struct TokenPolicy {
    std::chrono::seconds accessTtl{3600};
    std::chrono::seconds refreshWindow{30 * 24 * 3600};
    // A sign-in ends this long after it was made, however often its token was renewed.
    std::chrono::seconds sessionLifetime{30 * 24 * 3600};
};

struct SessionInfo {
    std::int64_t id = 0;
    std::string username;
    WallTime createdAt;
    WallTime endsAt;
    std::optional<WallTime> lastUsed;  // the newest token's issue time
};

struct TokenPair {
    std::string accessToken;
    std::string refreshToken;
};

struct Principal {
    std::int64_t sessionId = 0;
    std::int64_t userId = 0;
    std::string username;
};

enum class AddUserResult { created, exists, invalidName, invalidPassword };

class AccountStore {
public:
    AccountStore(Database& db, NowFn now, TokenPolicy policy, PasswordHasher hasher = PasswordHasher{});

    static bool isValidUsername(std::string_view name);

    AddUserResult addUser(std::string_view name, std::string_view password);
    bool setPassword(std::string_view name, std::string_view password);
    std::vector<std::string> listUsers();

    // Checks the password (timing does not reveal whether the name exists).
    std::optional<std::int64_t> authenticate(std::string_view name, std::string_view password);
    TokenPair createSession(std::int64_t userId);
    // A known, unexpired access token.
    std::optional<Principal> validateAccess(std::string_view accessToken);
    // A known token still inside its refresh window (expired or not) is replaced by a new one of
    // the same session; the old one stops working. A token that was already replaced coming back
    // means someone else holds a copy: the whole session is ended.
    std::optional<std::string> refresh(std::string_view accessToken);

    // Live sessions, of one user or of everyone.
    std::vector<SessionInfo> listSessions(std::optional<std::string_view> username);
    // Ends one session of the user (by id) or all of them; returns how many ended.
    std::size_t revokeSessions(std::string_view username, std::optional<std::int64_t> sessionId);

    const TokenPolicy& policy() const { return policy_; }

private:
    std::string issueAccessToken(Connection& db, std::int64_t sessionId);
    void purgeStale(Connection& db);
    std::int64_t sessionStart() const;

    Database& db_;
    NowFn now_;
    TokenPolicy policy_;
    PasswordHasher hasher_;
};

std::string newToken();  // 32 random bytes, hexadecimal

}  // namespace fl::server
