#include "server/login_throttle.h"

#include <algorithm>
#include <vector>

namespace fl::server {
namespace {

struct Key {
    std::string name;
    std::int64_t free;  // failures allowed before the delay starts
    bool shared;        // fed by other clients too: holds back only a client with failures of its own
};

// The client's own key first. One office behind one address holds many people, and one name may be
// tried from many places: those keys get a larger allowance than one client with one name.
std::vector<Key> keysFor(const std::string& address, const std::string& username, const std::optional<std::string>& device,
                         std::size_t maxFailures) {
    const auto base = static_cast<std::int64_t>(maxFailures);
    if (device) return {Key{"d:" + *device + "|" + username, base, false}, Key{"u:" + username, base * 5, true}};
    return {Key{"p:" + address + "|" + username, base, false}, Key{"u:" + username, base * 5, true},
            Key{"a:" + address, base * 10, false}};
}

}  // namespace

LoginThrottle::LoginThrottle(Database& db, NowFn now, ThrottlePolicy policy)
    : db_(db), now_(std::move(now)), policy_(policy) {}

ThrottleDecision LoginThrottle::reserve(const std::string& address, const std::string& username,
                                        const std::optional<std::string>& device) {
    const auto now = toMillis(now_());
    const auto windowMs = std::chrono::duration_cast<std::chrono::milliseconds>(policy_.window).count();
    const auto maxDelayMs = std::chrono::duration_cast<std::chrono::milliseconds>(policy_.maxDelay).count();
    const auto keys = keysFor(address, username, device, policy_.maxFailures);
    return db_.transaction([&](Connection& d) {
        // Attempts through other server processes are checked and counted one at a time too.
        d.serialize(SERIALIZE_SIGN_IN);
        Statement purge(d, "DELETE FROM login_throttle WHERE last_failure <= ?");
        purge.bind(1, now - windowMs);
        purge.step();

        bool ownFailures = false;
        std::int64_t waitMs = 0;
        for (const auto& key : keys) {
            Statement s(d, "SELECT failures, last_failure FROM login_throttle WHERE key = ?");
            s.bind(1, key.name);
            const bool found = s.step();
            if (&key == &keys.front()) ownFailures = found && s.integer(0) > 0;
            if (!found) continue;
            if (key.shared && !ownFailures) continue;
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

void LoginThrottle::succeeded(const std::string& address, const std::string& username,
                              const std::optional<std::string>& device) {
    const auto keys = keysFor(address, username, device, policy_.maxFailures);
    db_.transaction([&](Connection& d) {
        d.serialize(SERIALIZE_SIGN_IN);
        {
            Statement s(d, "DELETE FROM login_throttle WHERE key = ?");
            s.bind(1, keys.front().name);
            s.step();
        }
        // The name's and the address's counts keep what others did; only this attempt is taken back.
        for (std::size_t i = 1; i < keys.size(); ++i) {
            Statement s(d, "UPDATE login_throttle SET failures = CASE WHEN failures > 0 THEN failures - 1 ELSE 0 END "
                           "WHERE key = ?");
            s.bind(1, keys[i].name);
            s.step();
        }
    });
}

}  // namespace fl::server
