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

struct AccountInfo {
    std::int64_t id = 0;
    std::string username;
    bool administrator = false;
    bool disabled = false;
    WallTime createdAt;
};

// A change to an account's role or state. The last enabled administrator cannot be demoted or
// disabled: nobody could sign in to the console afterwards.
enum class AccountChange { done, missing, lastAdministrator };

class AccountStore {
public:
    AccountStore(Database& db, NowFn now, TokenPolicy policy, PasswordHasher hasher = PasswordHasher{});

    static bool isValidUsername(std::string_view name);

    // The first account of a store is an administrator whatever `administrator` says.
    AddUserResult addUser(std::string_view name, std::string_view password, bool administrator = false);
    bool setPassword(std::string_view name, std::string_view password);
    std::vector<std::string> listUsers();
    std::vector<AccountInfo> listAccounts();
    std::optional<AccountInfo> findAccount(std::string_view name);
    AccountChange setAdministrator(std::string_view name, bool administrator);
    // Disabling ends every session of the account (agent and console) and refuses its sign-ins.
    AccountChange setDisabled(std::string_view name, bool disabled);

    // Checks the password (timing does not reveal whether the name exists); a disabled account
    // never signs in.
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
    AccountChange changeAccount(std::string_view name, const char* column, bool value);
    static void endAllSessions(Connection& db, std::string_view name);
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
