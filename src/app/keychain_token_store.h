#pragma once

#include "agent/token_store.h"
#include "backend/keychain_helper.h"

namespace fl {

// The agent's token items through the keychain helper (which logs and reports failures). A read
// that finds nothing asks the store once more for the status, which the helper does not pass on.
class KeychainTokenStore : public TokenStore {
public:
    KeychainTokenStore(KeychainHelper& helper, KeychainStore& store) : helper_(helper), store_(store) {}

    Task<TokenRead> read(std::string key) override;
    Task<KeychainStatus> save(std::string key, std::string value) override;
    Task<void> deleteItem(std::string key) override;
    std::optional<std::string> describe(KeychainStatus status) override { return store_.errorMessage(status); }

private:
    KeychainHelper& helper_;
    KeychainStore& store_;
};

}  // namespace fl
