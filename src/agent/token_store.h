#pragma once

#include "ports/keychain_store.h"
#include "runtime/task.h"

#include <optional>
#include <string>

namespace fl {

struct TokenRead {
    std::optional<std::string> value;
    KeychainStatus status = keychain_status::ITEM_NOT_FOUND;
};

// The keychain's value items, as the agent stores its tokens there.
class TokenStore {
public:
    virtual ~TokenStore() = default;
    // The item's value together with the store's status.
    virtual Task<TokenRead> read(std::string key) = 0;
    // 0 on success, else the store's status.
    virtual Task<KeychainStatus> save(std::string key, std::string value) = 0;
    virtual Task<void> deleteItem(std::string key) = 0;
    // The store's words for a failed status, when it has any.
    virtual std::optional<std::string> describe(KeychainStatus) { return std::nullopt; }
};

}  // namespace fl
