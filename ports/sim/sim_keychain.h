#pragma once

#include "ports/keychain_store.h"
#include "sim/hold_gate.h"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace fl::sim {

enum class KeychainOp { add, copyMatching, update, deleteItem };

// An in-memory secret store that keeps items with and without a service apart. Failures are
// injected per operation (and account); the hold gate suspends calls until the test opens it.
class SimKeychain : public KeychainStore {
public:
    Task<KeychainStatus> add(KeychainQuery query, KeychainWrite write) override;
    Task<KeychainCopyResult> copyMatching(KeychainQuery query) override;
    Task<KeychainStatus> update(KeychainQuery query, KeychainWrite write) override;
    Task<KeychainStatus> deleteItem(KeychainQuery query) override;
    std::optional<std::string> errorMessage(KeychainStatus status) override;

    // ---- knobs ---------------------------------------------------------------------------
    // The next `times` calls of `op` (for that account, when given; -1 = always) answer
    // `status` without touching the items.
    void injectStatus(KeychainOp op, KeychainStatus status, int times = 1,
                      std::optional<std::string> account = std::nullopt);
    void clearInjectedStatuses();
    HoldGate& gate() { return gate_; }

    // ---- items and records ---------------------------------------------------------------
    void putItem(const KeychainQuery& query, const std::string& value);
    std::optional<std::string> itemValue(const KeychainQuery& query) const;
    std::optional<KeychainAccessibility> itemAccessibility(const KeychainQuery& query) const;
    std::size_t itemCount() const;
    struct Call {
        KeychainOp op;
        KeychainQuery query;
        KeychainStatus status;
    };
    std::vector<Call> calls() const;

private:
    using Key = std::tuple<std::string, std::optional<std::string>, std::string>;
    struct Item {
        std::vector<std::uint8_t> data;
        KeychainAccessibility accessibility;
        std::optional<std::string> label;
    };
    struct Injection {
        KeychainOp op;
        KeychainStatus status;
        int remaining;
        std::optional<std::string> account;
    };
    static Key keyOf(const KeychainQuery& q) { return {q.account, q.service, q.accessGroup}; }
    std::optional<KeychainStatus> injectedLocked(KeychainOp op, const KeychainQuery& q);
    void recordLocked(KeychainOp op, const KeychainQuery& q, KeychainStatus status);

    HoldGate gate_;
    mutable std::mutex mutex_;
    std::map<Key, Item> items_;
    std::vector<Injection> injections_;
    std::vector<Call> calls_;
};

}  // namespace fl::sim
