/*
 * Keeps accounts, sign-in sessions and access tokens in the database. Writes run in
 * db_.transaction and reads in db_.read. A sign-in goes authenticate, then createSession, which
 * inserts the session and its first access token. Each request goes through validateAccess, and
 * refresh later swaps the token for a new one in the same session. A session's liveness is derived
 * from its created_at compared with sessionStart() at the moment of each query, so expired
 * sessions vanish from results before purgeStale deletes them. Account inserts and role or state
 * changes share one serialize key, so they cannot interleave.
 */
#include "server/account_store.h"

#include "runtime/bytes.h"
#include "runtime/hash.h"

namespace fl::server {

namespace {
// Role changes check "another administrator remains" and write in one step.
constexpr std::int64_t SERIALIZE_ACCOUNTS = 0x464c0010;
}  // namespace

// 32 bytes become 64 hex characters, which is well under the 256-character limit that
// validateAccess and refresh accept.
std::string newToken() { return hexEncode(secureRandomBytes(32)); }

AccountStore::AccountStore(Database& db, NowFn now, TokenPolicy policy, PasswordHasher hasher)
    : db_(db), now_(std::move(now)), policy_(policy), hasher_(hasher) {}

// Names are checked byte by byte, so any non-ASCII byte, such as part of a UTF-8 letter, fails the
// allowed ranges and is refused.
bool AccountStore::isValidUsername(std::string_view name) {
    if (name.empty() || name.size() > 64) return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '-' || c == '@';
        if (!ok) return false;
    }
    return true;
}

AddUserResult AccountStore::addUser(std::string_view name, std::string_view password, bool administrator) {
    if (!isValidUsername(name)) return AddUserResult::invalidName;
    if (password.empty() || password.size() > 1024) return AddUserResult::invalidPassword;
    // The slow hash is computed before the transaction opens, so the database is not held while it
    // runs.
    const std::string hash = hasher_.hash(password);
    return db_.transaction([&](Connection& d) {
        // This takes the same key as changeAccount, so a first account cannot be inserted while an
        // administrator is being demoted or disabled.
        d.serialize(SERIALIZE_ACCOUNTS);
        // One statement decides "first account" and inserts, so two first accounts added at once
        // cannot both miss the role, nor both take it by accident of ordering.
        Statement s(d,
                    "INSERT INTO users (username, password_hash, created_at, is_admin) "
                    "SELECT ?, ?, ?, CASE WHEN EXISTS (SELECT 1 FROM users) THEN ? ELSE 1 END WHERE 1 = 1 "
                    "ON CONFLICT DO NOTHING");
        // Parameter 4 is only read when the table already has rows; the very first user gets
        // is_admin 1.
        s.bind(1, name).bind(2, hash).bind(3, toMillis(now_())).bind(4, std::int64_t{administrator ? 1 : 0});
        s.step();
        // When the insert is skipped by the conflict clause, changes() is 0 and the result is
        // exists.
        return d.changes() == 1 ? AddUserResult::created : AddUserResult::exists;
    });
}

bool AccountStore::setPassword(std::string_view name, std::string_view password) {
    // These are the same length limits as addUser; an empty or over-1024 password is refused
    // before hashing.
    if (password.empty() || password.size() > 1024) return false;
    const std::string hash = hasher_.hash(password);
    return db_.transaction([&](Connection& d) {
        Statement s(d, "UPDATE users SET password_hash = ? WHERE username = ?");
        s.bind(1, hash).bind(2, name);
        s.step();
        // changes() is 0 for an unknown name, and false is returned before any session is touched.
        if (d.changes() != 1) return false;
        // A new password ends every session signed in with the old one.
        endAllSessions(d, name);
        return true;
    });
}

void AccountStore::endAllSessions(Connection& d, std::string_view name) {
    // An unknown name makes the subquery empty, and both deletes remove nothing.
    for (const char* sql : {"DELETE FROM sessions WHERE user_id = (SELECT id FROM users WHERE username = ?)",
                            "DELETE FROM console_sessions WHERE user_id = (SELECT id FROM users WHERE username = ?)"}) {
        Statement drop(d, sql);
        drop.bind(1, name);
        drop.step();
    }
}

namespace {

AccountInfo accountFrom(const Statement& s) {
    // The column indexes follow ACCOUNT_COLUMNS: id, username, is_admin, disabled, created_at.
    return AccountInfo{s.integer(0), s.text(1), s.integer(2) != 0, s.integer(3) != 0, fromMillis(s.integer(4))};
}

constexpr const char* ACCOUNT_COLUMNS = "SELECT id, username, is_admin, disabled, created_at FROM users";

}  // namespace

std::vector<AccountInfo> AccountStore::listAccounts() {
    return db_.read([](Connection& d) {
        std::vector<AccountInfo> accounts;
        Statement s(d, std::string(ACCOUNT_COLUMNS) + " ORDER BY username");
        while (s.step()) accounts.push_back(accountFrom(s));
        return accounts;
    });
}

std::optional<AccountInfo> AccountStore::findAccount(std::string_view name) {
    return db_.read([&](Connection& d) -> std::optional<AccountInfo> {
        Statement s(d, std::string(ACCOUNT_COLUMNS) + " WHERE username = ?");
        s.bind(1, name);
        if (!s.step()) return std::nullopt;
        return accountFrom(s);
    });
}

AccountChange AccountStore::changeAccount(std::string_view name, const char* column, bool value) {
    return db_.transaction([&](Connection& d) {
        d.serialize(SERIALIZE_ACCOUNTS);
        Statement find(d, "SELECT is_admin, disabled FROM users WHERE username = ?");
        find.bind(1, name);
        // This covers an unknown name, and nothing is written.
        if (!find.step()) return AccountChange::missing;
        // A disabled administrator does not count as active, so it can be demoted without the
        // remaining-administrator check.
        const bool activeAdmin = find.integer(0) != 0 && find.integer(1) == 0;
        find.reset();
        // Losing console access means clearing is_admin or setting disabled. For example, demoting
        // the only enabled administrator gives activeAdmin true, losesConsole true and a count of
        // 0, so the result is lastAdministrator.
        const bool losesConsole = std::string_view(column) == "is_admin" ? !value : value;
        if (activeAdmin && losesConsole) {
            Statement others(d, "SELECT COUNT(*) FROM users WHERE is_admin = 1 AND disabled = 0 AND username <> ?");
            others.bind(1, name);
            if (!others.step() || others.integer(0) == 0) return AccountChange::lastAdministrator;
        }
        // column is only ever "is_admin" or "disabled", the literals passed by the two public
        // callers.
        Statement set(d, std::string("UPDATE users SET ") + column + " = ? WHERE username = ?");
        set.bind(1, std::int64_t{value ? 1 : 0}).bind(2, name);
        set.step();
        // Only disabling ends sessions; enabling, promoting or demoting keeps them.
        if (std::string_view(column) == "disabled" && value) endAllSessions(d, name);
        return AccountChange::done;
    });
}

AccountChange AccountStore::setAdministrator(std::string_view name, bool administrator) {
    return changeAccount(name, "is_admin", administrator);
}

AccountChange AccountStore::setDisabled(std::string_view name, bool disabled) {
    return changeAccount(name, "disabled", disabled);
}

std::vector<std::string> AccountStore::listUsers() {
    return db_.read([](Connection& d) {
        std::vector<std::string> names;
        Statement s(d, "SELECT username FROM users ORDER BY username");
        while (s.step()) names.push_back(s.text(0));
        return names;
    });
}

std::optional<std::int64_t> AccountStore::authenticate(std::string_view name, std::string_view password) {
    auto row = db_.read([&](Connection& d) -> std::optional<std::pair<std::int64_t, std::string>> {
        Statement s(d, "SELECT id, password_hash, disabled FROM users WHERE username = ?");
        s.bind(1, name);
        if (!s.step()) return std::nullopt;
        // A disabled account costs the same time as an unknown one and is refused alike.
        if (s.integer(2) != 0) return std::nullopt;
        return std::make_pair(s.integer(0), s.text(1));
    });
    // The KDF runs outside the database lock: it is the slow part.
    if (!row) {
        // Running the hasher on the unknown-name path keeps its time close to a real verify.
        hasher_.burn(password);
        return std::nullopt;
    }
    if (!PasswordHasher::verify(password, row->second)) return std::nullopt;
    return row->first;
}

std::string AccountStore::issueAccessToken(Connection& d, std::int64_t sessionId) {
    const std::string token = newToken();
    const auto now = now_();
    Statement s(d,
                "INSERT INTO access_tokens (token_hash, session_id, issued_at, expires_at, refresh_until) "
                "VALUES (?, ?, ?, ?, ?)");
    // Only the hash is stored, and the plain token is returned once. With the default policy and
    // issue time T, the token expires at T+3600 s and can be refreshed until T+30 days.
    s.bind(1, sha256Hex(token))
        .bind(2, sessionId)
        .bind(3, toMillis(now))
        .bind(4, toMillis(now + policy_.accessTtl))
        .bind(5, toMillis(now + policy_.refreshWindow));
    s.step();
    return token;
}

void AccountStore::purgeStale(Connection& d) {
    // A token is removed only when both its refresh window and its expiry have passed; until then
    // a retired token stays to flag replays.
    Statement s(d, "DELETE FROM access_tokens WHERE refresh_until <= ? AND expires_at <= ?");
    const auto now = toMillis(now_());
    s.bind(1, now).bind(2, now);
    s.step();
    // This uses the same boundary as the > checks in the queries: a session created exactly at
    // sessionStart() is both no longer listed and deleted here.
    Statement ended(d, "DELETE FROM sessions WHERE created_at <= ?");
    ended.bind(1, sessionStart());
    ended.step();
}

std::int64_t AccountStore::sessionStart() const {
    // Sessions made at or before this instant have ended.
    return toMillis(now_() - policy_.sessionLifetime);
}

TokenPair AccountStore::createSession(std::int64_t userId) {
    return db_.transaction([&](Connection& d) {
        // Stale rows are purged only here, within the same transaction as the new session.
        purgeStale(d);
        TokenPair pair;
        pair.refreshToken = newToken();
        Statement s(d, "INSERT INTO sessions (user_id, created_at, refresh_token_hash) VALUES (?, ?, ?) RETURNING id");
        s.bind(1, userId).bind(2, toMillis(now_())).bind(3, sha256Hex(pair.refreshToken));
        if (!s.step()) throw DatabaseError("no session id returned", 0);
        const auto sessionId = s.integer(0);
        // The RETURNING statement is stepped to its end before the access token insert runs.
        while (s.step()) {
        }
        pair.accessToken = issueAccessToken(d, sessionId);
        return pair;
    });
}

std::optional<Principal> AccountStore::validateAccess(std::string_view accessToken) {
    // This is a cheap rejection before hashing or any database read.
    if (accessToken.empty() || accessToken.size() > 256) return std::nullopt;
    return db_.read([&](Connection& d) -> std::optional<Principal> {
        Statement s(d,
                    "SELECT t.session_id, u.id, u.username FROM access_tokens t "
                    "JOIN sessions s ON s.id = t.session_id JOIN users u ON u.id = s.user_id "
                    "WHERE t.token_hash = ? AND t.expires_at > ? AND t.retired_at IS NULL AND s.created_at > ? AND u.disabled = 0");
        s.bind(1, sha256Hex(accessToken)).bind(2, toMillis(now_())).bind(3, sessionStart());
        if (!s.step()) return std::nullopt;
        return Principal{s.integer(0), s.integer(1), s.text(2)};
    });
}

std::optional<std::string> AccountStore::refresh(std::string_view accessToken) {
    if (accessToken.empty() || accessToken.size() > 256) return std::nullopt;
    return db_.transaction([&](Connection& d) -> std::optional<std::string> {
        const std::string hash = sha256Hex(accessToken);
        Statement find(d,
                       "SELECT t.session_id, CASE WHEN t.retired_at IS NULL THEN 0 ELSE 1 END, "
                       "CASE WHEN t.refresh_until > ? AND s.created_at > ? THEN 1 ELSE 0 END "
                       "FROM access_tokens t JOIN sessions s ON s.id = t.session_id WHERE t.token_hash = ?");
        find.bind(1, toMillis(now_())).bind(2, sessionStart()).bind(3, hash);
        if (!find.step()) return std::nullopt;
        const auto sessionId = find.integer(0);
        const bool replayed = find.integer(1) != 0;
        const bool renewable = find.integer(2) != 0;
        find.reset();
        auto endSession = [&] {
            Statement end(d, "DELETE FROM sessions WHERE id = ?");
            end.bind(1, sessionId);
            end.step();
        };
        // A retired token coming back ends the session even if its windows have passed.
        if (replayed) {
            endSession();
            return std::nullopt;
        }
        // A token outside its window, or under an ended session, is refused without ending the
        // session.
        if (!renewable) return std::nullopt;
        // Kept, marked, until its refresh window passes: so a copy used later is recognised. Only
        // one renewal can retire it: another process renewing the same token at the same moment
        // finds it retired, which is the copy case.
        Statement retire(d, "UPDATE access_tokens SET retired_at = ? WHERE token_hash = ? AND retired_at IS NULL");
        retire.bind(1, toMillis(now_())).bind(2, hash);
        retire.step();
        // 0 changes means another renewal retired the token after it was read here, and that is
        // treated as a replay.
        if (d.changes() != 1) {
            endSession();
            return std::nullopt;
        }
        return issueAccessToken(d, sessionId);
    });
}

}  // namespace fl::server

namespace fl::server {

std::vector<SessionInfo> AccountStore::listSessions(std::optional<std::string_view> username) {
    return db_.read([&](Connection& d) {
        std::vector<SessionInfo> sessions;
        const std::string sql = std::string("SELECT s.id, u.username, s.created_at, (SELECT MAX(issued_at) FROM access_tokens t "
                                            "WHERE t.session_id = s.id) FROM sessions s JOIN users u ON u.id = s.user_id "
                                            "WHERE s.created_at > ?") +
                                (username ? " AND u.username = ?" : "") + " ORDER BY u.username, s.id";
        Statement s(d, sql);
        s.bind(1, sessionStart());
        // The second parameter exists only when a username narrows the query.
        if (username) s.bind(2, *username);
        while (s.step()) {
            SessionInfo info;
            info.id = s.integer(0);
            info.username = s.text(1);
            info.createdAt = fromMillis(s.integer(2));
            info.endsAt = info.createdAt + policy_.sessionLifetime;
            // MAX over no tokens is NULL, so lastUsed stays empty.
            if (!s.isNull(3)) info.lastUsed = fromMillis(s.integer(3));
            sessions.push_back(std::move(info));
        }
        return sessions;
    });
}

std::size_t AccountStore::revokeSessions(std::string_view username, std::optional<std::int64_t> sessionId) {
    return db_.transaction([&](Connection& d) {
        const std::string sql = std::string("DELETE FROM sessions WHERE user_id = (SELECT id FROM users WHERE username = ?)") +
                                (sessionId ? " AND id = ?" : "");
        Statement s(d, sql);
        s.bind(1, username);
        if (sessionId) s.bind(2, *sessionId);
        s.step();
        return static_cast<std::size_t>(d.changes());
    });
}

}  // namespace fl::server
