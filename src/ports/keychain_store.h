#pragma once

#include "runtime/task.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fl {

// Status of a keychain call in the platform's numbering; callers print and compare the numbers.
using KeychainStatus = std::int32_t;

namespace keychain_status {
inline constexpr KeychainStatus SUCCESS = 0;
inline constexpr KeychainStatus PARAMETER_ERROR = -50;
inline constexpr KeychainStatus ALLOCATION_FAILED = -108;
inline constexpr KeychainStatus INVALID_OWNER_EDIT = -25244;
inline constexpr KeychainStatus NOT_AVAILABLE = -25291;
inline constexpr KeychainStatus AUTH_FAILED = -25293;
inline constexpr KeychainStatus DUPLICATE_ITEM = -25299;
inline constexpr KeychainStatus ITEM_NOT_FOUND = -25300;
inline constexpr KeychainStatus NO_SUCH_ATTRIBUTE = -25303;
inline constexpr KeychainStatus INTERACTION_NOT_ALLOWED = -25308;
inline constexpr KeychainStatus AUTHORIZATION_CANCELLED = -60006;
}  // namespace keychain_status

// Addresses generic-password items. An absent `service` addresses only items stored without a
// service, so items with and without a service under the same account never see each other.
struct KeychainQuery {
    std::string account{};
    std::optional<std::string> service{};
    std::string accessGroup{};
    bool synchronizable = false;
    friend bool operator==(const KeychainQuery&, const KeychainQuery&) = default;
};

enum class KeychainAccessibility { afterFirstUnlockThisDeviceOnly, afterFirstUnlock, whenUnlocked };

// What add and update write.
struct KeychainWrite {
    std::vector<std::uint8_t> data{};
    KeychainAccessibility accessibility = KeychainAccessibility::afterFirstUnlockThisDeviceOnly;
    std::optional<std::string> label{};
};

struct KeychainCopyResult {
    KeychainStatus status = keychain_status::ITEM_NOT_FOUND;
    std::optional<std::vector<std::uint8_t>> data{};  // set when status is SUCCESS
};

// Generic-password items. Each call is one round trip to the secret store, answered within the
// port's own time-out (a store that does not answer yields NOT_AVAILABLE), so awaiting it never
// holds the main thread. Tasks resume on the awaiting task's executor.
class KeychainStore {
public:
    virtual ~KeychainStore() = default;

    // DUPLICATE_ITEM when the item exists.
    virtual Task<KeychainStatus> add(KeychainQuery query, KeychainWrite write) = 0;
    // The data of the one matching item; ITEM_NOT_FOUND when there is none.
    virtual Task<KeychainCopyResult> copyMatching(KeychainQuery query) = 0;
    // ITEM_NOT_FOUND when there is nothing to update.
    virtual Task<KeychainStatus> update(KeychainQuery query, KeychainWrite write) = 0;
    virtual Task<KeychainStatus> deleteItem(KeychainQuery query) = 0;
    // The platform's words for a status; nothing when it has none.
    virtual std::optional<std::string> errorMessage(KeychainStatus status) = 0;
};

}  // namespace fl
