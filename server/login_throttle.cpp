#include "server/login_throttle.h"

#include <algorithm>
#include <array>

namespace fl::server {
namespace {

struct Key {
    std::string name;
    std::int64_t free;  // failures allowed before the delay starts
};

// One office behind one address holds many people, and one name may be tried from many places:
// those keys get a larger allowance than one name from one address.
std::array<Key, 3> keysFor(const std::string& address, const std::string& username, std::size_t maxFailures) {
    const auto base = static_cast<std::int64_t>(maxFailures);
    return {Key{"p:" + address + "|" + username, base}, Key{"u:" + username, base * 5}, Key{"a:" + address, base * 10}};
}

}  // namespace

LoginThrottle::LoginThrottle(Database& db, NowFn now, ThrottlePolicy policy)
    : db_(db), now_(std::move(now)), policy_(policy) {}

ThrottleDecision LoginThrottle::reserve(const std::string& address, const std::string& username) {
    const auto now = toMillis(now_());
    const auto windowMs = std::chrono::duration_cast<std::chrono::milliseconds>(policy_.window).count();
    const auto maxDelayMs = std::chrono::duration_cast<std::chrono::milliseconds>(policy_.maxDelay).count();
    const auto keys = keysFor(address, username, policy_.maxFailures);
    return db_.transaction([&](Connection& d) {
        // Attempts through other server processes are checked and counted one at a time too.
        d.serialize(SERIALIZE_SIGN_IN);
        Statement purge(d, "DELETE FROM login_throttle WHERE last_failure <= ?");
        purge.bind(1, now - windowMs);
        purge.step();

        std::int64_t waitMs = 0;
        for (const auto& key : keys) {
            Statement s(d, "SELECT failures, last_failure FROM login_throttle WHERE key = ?");
            s.bind(1, key.name);
            if (!s.step()) continue;
            const auto excess = s.integer(0) - key.free;
            if (excess < 0) continue;
            const auto delayMs = std::min<std::int64_t>(1000LL << std::min<std::int64_t>(excess, 20), maxDelayMs);
            waitMs = std::max(waitMs, s.integer(1) + delayMs - now);
        }
        if (waitMs > 0) return ThrottleDecision{false, std::chrono::seconds((waitMs + 999) / 1000)};

        for (const auto& key : keys) {
            Statement s(d,
                        "INSERT INTO login_throttle (key, failures, last_failure) VALUES (?, 1, ?) "
                        "ON CONFLICT(key) DO UPDATE SET failures = login_throttle.failures + 1, "
                        "last_failure = excluded.last_failure");
            s.bind(1, key.name).bind(2, now);
            s.step();
        }
        return ThrottleDecision{};
    });
}

void LoginThrottle::succeeded(const std::string& address, const std::string& username) {
    const auto keys = keysFor(address, username, policy_.maxFailures);
    db_.transaction([&](Connection& d) {
        d.serialize(SERIALIZE_SIGN_IN);
        for (std::size_t i = 0; i < 2; ++i) {
            Statement s(d, "DELETE FROM login_throttle WHERE key = ?");
            s.bind(1, keys[i].name);
            s.step();
        }
        Statement s(d, "UPDATE login_throttle SET failures = CASE WHEN failures > 0 THEN failures - 1 ELSE 0 END WHERE key = ?");
        s.bind(1, keys[2].name);
        s.step();
    });
}

}  // namespace fl::server
