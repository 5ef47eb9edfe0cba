/*
 * In-memory secret store keyed by account, optional service and access group, so an item stored
 * without a service is separate from one stored with a service. Every public operation first
 * passes the hold gate. It then takes one mutex, checks the queued injected statuses, touches the
 * items only when none matched, and records the call with its final status. Injections match by
 * operation and, when given, account, and are tried in the order they were added.
 */
#include "sim/sim_keychain.h"

namespace fl::sim {

// Answers with the first injection whose operation matches and whose account is unset or equal. A
// positive count is decremented and the entry erased when it reaches zero; a count of -1 or 0
// never decrements, so it matches forever. Example: with times 2 the first two calls get the
// status and the third reaches the items.
std::optional<KeychainStatus> SimKeychain::injectedLocked(KeychainOp op, const KeychainQuery& q) {
    for (auto it = injections_.begin(); it != injections_.end(); ++it) {
        if (it->op != op || (it->account && *it->account != q.account)) continue;
        KeychainStatus s = it->status;
        // The status was copied into s, so erasing the entry here is harmless to the return value.
        if (it->remaining > 0 && --it->remaining == 0) injections_.erase(it);
        return s;
    }
    return std::nullopt;
}

void SimKeychain::recordLocked(KeychainOp op, const KeychainQuery& q, KeychainStatus status) {
    calls_.push_back(Call{op, q, status});
}

Task<KeychainStatus> SimKeychain::add(KeychainQuery query, KeychainWrite write) {
    // The mutex is taken only after the gate opens, so a held call does not block the knobs or
    // other calls.
    co_await gate_.pass();
    std::lock_guard lock(mutex_);
    KeychainStatus status = keychain_status::SUCCESS;
    // An injected status wins even over a duplicate and leaves the items unchanged.
    if (auto s = injectedLocked(KeychainOp::add, query)) {
        status = *s;
    } else if (items_.count(keyOf(query))) {
        status = keychain_status::DUPLICATE_ITEM;
    } else {
        items_[keyOf(query)] = Item{std::move(write.data), write.accessibility, std::move(write.label)};
    }
    recordLocked(KeychainOp::add, query, status);
    co_return status;
}

Task<KeychainCopyResult> SimKeychain::copyMatching(KeychainQuery query) {
    co_await gate_.pass();
    std::lock_guard lock(mutex_);
    KeychainCopyResult result;
    if (auto s = injectedLocked(KeychainOp::copyMatching, query)) {
        result.status = *s;
    } else if (auto it = items_.find(keyOf(query)); it != items_.end()) {
        result.status = keychain_status::SUCCESS;
        // The caller gets a copy of the bytes, and the stored item keeps its own.
        result.data = it->second.data;
    } else {
        result.status = keychain_status::ITEM_NOT_FOUND;
    }
    recordLocked(KeychainOp::copyMatching, query, result.status);
    co_return result;
}

Task<KeychainStatus> SimKeychain::update(KeychainQuery query, KeychainWrite write) {
    co_await gate_.pass();
    std::lock_guard lock(mutex_);
    KeychainStatus status = keychain_status::SUCCESS;
    if (auto s = injectedLocked(KeychainOp::update, query)) {
        status = *s;
    } else if (auto it = items_.find(keyOf(query)); it != items_.end()) {
        it->second.data = std::move(write.data);
        it->second.accessibility = write.accessibility;
        // Data and accessibility are always replaced; the label changes only when the write
        // carries one.
        if (write.label) it->second.label = std::move(write.label);
    } else {
        status = keychain_status::ITEM_NOT_FOUND;
    }
    recordLocked(KeychainOp::update, query, status);
    co_return status;
}

Task<KeychainStatus> SimKeychain::deleteItem(KeychainQuery query) {
    co_await gate_.pass();
    std::lock_guard lock(mutex_);
    KeychainStatus status = keychain_status::SUCCESS;
    if (auto s = injectedLocked(KeychainOp::deleteItem, query)) {
        status = *s;
    } else if (items_.erase(keyOf(query)) == 0) {
        status = keychain_status::ITEM_NOT_FOUND;
    }
    recordLocked(KeychainOp::deleteItem, query, status);
    co_return status;
}

std::optional<std::string> SimKeychain::errorMessage(KeychainStatus status) {
    // Only these statuses have a message; any other status gives nothing.
    switch (status) {
        case keychain_status::SUCCESS: return "No error.";
        case keychain_status::PARAMETER_ERROR: return "One or more parameters passed to a function were not valid.";
        case keychain_status::ITEM_NOT_FOUND: return "The specified item could not be found in the keychain.";
        case keychain_status::DUPLICATE_ITEM: return "The specified item already exists in the keychain.";
        case keychain_status::INVALID_OWNER_EDIT: return "Invalid attempt to change the owner of this item.";
        case keychain_status::NO_SUCH_ATTRIBUTE: return "The specified attribute does not exist.";
        case keychain_status::INTERACTION_NOT_ALLOWED: return "User interaction is not allowed.";
        case keychain_status::NOT_AVAILABLE: return "No keychain is available.";
        case keychain_status::AUTHORIZATION_CANCELLED: return "The authorization was canceled by the user.";
        default: return std::nullopt;
    }
}

void SimKeychain::injectStatus(KeychainOp op, KeychainStatus status, int times, std::optional<std::string> account) {
    std::lock_guard lock(mutex_);
    // Appended to the end, so older injections for the same operation match first.
    injections_.push_back(Injection{op, status, times, std::move(account)});
}

void SimKeychain::clearInjectedStatuses() {
    std::lock_guard lock(mutex_);
    injections_.clear();
}

void SimKeychain::putItem(const KeychainQuery& query, const std::string& value) {
    std::lock_guard lock(mutex_);
    // Test setup that skips the gate, the injections and the call record; the item gets a fixed
    // accessibility and no label.
    items_[keyOf(query)] = Item{std::vector<std::uint8_t>(value.begin(), value.end()),
                                KeychainAccessibility::afterFirstUnlockThisDeviceOnly, std::nullopt};
}

std::optional<std::string> SimKeychain::itemValue(const KeychainQuery& query) const {
    std::lock_guard lock(mutex_);
    auto it = items_.find(keyOf(query));
    if (it == items_.end()) return std::nullopt;
    // Turns the stored bytes back into a string one for one, the inverse of putItem.
    return std::string(it->second.data.begin(), it->second.data.end());
}

std::optional<KeychainAccessibility> SimKeychain::itemAccessibility(const KeychainQuery& query) const {
    std::lock_guard lock(mutex_);
    auto it = items_.find(keyOf(query));
    if (it == items_.end()) return std::nullopt;
    return it->second.accessibility;
}

std::size_t SimKeychain::itemCount() const {
    std::lock_guard lock(mutex_);
    return items_.size();
}

std::vector<SimKeychain::Call> SimKeychain::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

}  // namespace fl::sim
