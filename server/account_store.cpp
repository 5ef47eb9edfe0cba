#include "server/account_store.h"

#include "runtime/bytes.h"
#include "runtime/hash.h"

namespace fl::server {

std::string newToken() { return hexEncode(secureRandomBytes(32)); }

AccountStore::AccountStore(Database& db, NowFn now, TokenPolicy policy, PasswordHasher hasher)
    : db_(db), now_(std::move(now)), policy_(policy), hasher_(hasher) {}

bool AccountStore::isValidUsername(std::string_view name) {
    if (name.empty() || name.size() > 64) return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '-' || c == '@';
        if (!ok) return false;
    }
    return true;
}

AddUserResult AccountStore::addUser(std::string_view name, std::string_view password) {
    if (!isValidUsername(name)) return AddUserResult::invalidName;
    if (password.empty() || password.size() > 1024) return AddUserResult::invalidPassword;
    const std::string hash = hasher_.hash(password);
    return db_.transaction([&](Database& d) {
        Statement s(d.handle(), "INSERT OR IGNORE INTO users (username, password_hash, created_at) VALUES (?, ?, ?)");
        s.bind(1, name).bind(2, hash).bind(3, toMillis(now_()));
        s.step();
        return d.changes() == 1 ? AddUserResult::created : AddUserResult::exists;
    });
}

bool AccountStore::setPassword(std::string_view name, std::string_view password) {
    if (password.empty() || password.size() > 1024) return false;
    const std::string hash = hasher_.hash(password);
    return db_.transaction([&](Database& d) {
        Statement s(d.handle(), "UPDATE users SET password_hash = ? WHERE username = ?");
        s.bind(1, hash).bind(2, name);
        s.step();
        if (d.changes() != 1) return false;
        // A new password ends every session signed in with the old one.
        Statement drop(d.handle(), "DELETE FROM sessions WHERE user_id = (SELECT id FROM users WHERE username = ?)");
        drop.bind(1, name);
        drop.step();
        return true;
    });
}

std::vector<std::string> AccountStore::listUsers() {
    return db_.read([](Database& d) {
        std::vector<std::string> names;
        Statement s(d.handle(), "SELECT username FROM users ORDER BY username");
        while (s.step()) names.push_back(s.text(0));
        return names;
    });
}

std::optional<std::int64_t> AccountStore::authenticate(std::string_view name, std::string_view password) {
    auto row = db_.read([&](Database& d) -> std::optional<std::pair<std::int64_t, std::string>> {
        Statement s(d.handle(), "SELECT id, password_hash FROM users WHERE username = ?");
        s.bind(1, name);
        if (!s.step()) return std::nullopt;
        return std::make_pair(s.integer(0), s.text(1));
    });
    // The KDF runs outside the database lock: it is the slow part.
    if (!row) {
        hasher_.burn(password);
        return std::nullopt;
    }
    if (!PasswordHasher::verify(password, row->second)) return std::nullopt;
    return row->first;
}

std::string AccountStore::issueAccessToken(Database& d, std::int64_t sessionId) {
    const std::string token = newToken();
    const auto now = now_();
    Statement s(d.handle(),
                "INSERT INTO access_tokens (token_hash, session_id, issued_at, expires_at, refresh_until) "
                "VALUES (?, ?, ?, ?, ?)");
    s.bind(1, sha256Hex(token))
        .bind(2, sessionId)
        .bind(3, toMillis(now))
        .bind(4, toMillis(now + policy_.accessTtl))
        .bind(5, toMillis(now + policy_.refreshWindow));
    s.step();
    return token;
}

void AccountStore::purgeStale(Database& d) {
    Statement s(d.handle(), "DELETE FROM access_tokens WHERE refresh_until <= ? AND expires_at <= ?");
    const auto now = toMillis(now_());
    s.bind(1, now).bind(2, now);
    s.step();
}

TokenPair AccountStore::createSession(std::int64_t userId) {
    return db_.transaction([&](Database& d) {
        purgeStale(d);
        TokenPair pair;
        pair.refreshToken = newToken();
        Statement s(d.handle(), "INSERT INTO sessions (user_id, created_at, refresh_token_hash) VALUES (?, ?, ?)");
        s.bind(1, userId).bind(2, toMillis(now_())).bind(3, sha256Hex(pair.refreshToken));
        s.step();
        const auto sessionId = d.lastInsertRowid();
        pair.accessToken = issueAccessToken(d, sessionId);
        return pair;
    });
}

std::optional<Principal> AccountStore::validateAccess(std::string_view accessToken) {
    if (accessToken.empty() || accessToken.size() > 256) return std::nullopt;
    return db_.read([&](Database& d) -> std::optional<Principal> {
        Statement s(d.handle(),
                    "SELECT t.session_id, u.id, u.username FROM access_tokens t "
                    "JOIN sessions s ON s.id = t.session_id JOIN users u ON u.id = s.user_id "
                    "WHERE t.token_hash = ? AND t.expires_at > ?");
        s.bind(1, sha256Hex(accessToken)).bind(2, toMillis(now_()));
        if (!s.step()) return std::nullopt;
        return Principal{s.integer(0), s.integer(1), s.text(2)};
    });
}

std::optional<std::string> AccountStore::refresh(std::string_view accessToken) {
    if (accessToken.empty() || accessToken.size() > 256) return std::nullopt;
    return db_.transaction([&](Database& d) -> std::optional<std::string> {
        const std::string hash = sha256Hex(accessToken);
        Statement find(d.handle(), "SELECT session_id FROM access_tokens WHERE token_hash = ? AND refresh_until > ?");
        find.bind(1, hash).bind(2, toMillis(now_()));
        if (!find.step()) return std::nullopt;
        const auto sessionId = find.integer(0);
        Statement drop(d.handle(), "DELETE FROM access_tokens WHERE token_hash = ?");
        drop.bind(1, hash);
        drop.step();
        return issueAccessToken(d, sessionId);
    });
}

}  // namespace fl::server
