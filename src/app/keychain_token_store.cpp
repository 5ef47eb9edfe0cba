/*
 * Forwards the agent's token reads, saves and deletes to the keychain helper and waits on each
 * helper task. When a read finds no text, it asks the store directly for the same key, service and
 * access group, so the caller still learns the keychain's status.
 */
#include "app/keychain_token_store.h"

namespace fl {

Task<TokenRead> KeychainTokenStore::read(std::string key) {
    Task<std::optional<std::string>> reading = helper_.read(key);
    std::optional<std::string> value = co_await std::move(reading);
    // A found value always reports SUCCESS, with no second query to the store.
    if (value) co_return TokenRead{std::move(value), keychain_status::SUCCESS};
    KeychainQuery query{key, std::string(KeychainHelper::SERVICE), helper_.accessGroup(), false};
    Task<KeychainCopyResult> probe = store_.copyMatching(std::move(query));
    // The probe's status is passed on as it is, whether the item is missing, not text, or the
    // query failed.
    const KeychainCopyResult result = co_await std::move(probe);
    // An item that exists but is not text reads as nothing, yet the keychain did answer.
    co_return TokenRead{std::nullopt, result.status};
}

Task<KeychainStatus> KeychainTokenStore::save(std::string key, std::string value) {
    Task<KeychainStatus> saving = helper_.save(std::move(key), std::move(value));
    co_return co_await std::move(saving);
}

Task<void> KeychainTokenStore::deleteItem(std::string key) {
    Task<void> removing = helper_.deleteItem(std::move(key));
    co_await std::move(removing);
}

}  // namespace fl
