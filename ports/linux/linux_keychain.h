#pragma once

#include "glib_worker.h"
#include "ports/keychain_store.h"
#include "runtime/clock.h"

#include <memory>

namespace fl::linux_port {

struct LinuxKeychainOptions {
    // Every call answers within this time; a keyring that hangs yields NOT_AVAILABLE.
    Duration timeout = std::chrono::milliseconds(900);
};

// Generic-password items in the Secret Service (libsecret), in the default collection. Items
// carry their account, service (or the mark that they have none), access group and sync flag
// as attributes, so value and hash items under one account never see each other.
class LinuxKeychain : public KeychainStore {
public:
    explicit LinuxKeychain(LinuxKeychainOptions options = {});
    ~LinuxKeychain() override;

    Task<KeychainStatus> add(KeychainQuery query, KeychainWrite write) override;
    Task<KeychainCopyResult> copyMatching(KeychainQuery query) override;
    Task<KeychainStatus> update(KeychainQuery query, KeychainWrite write) override;
    Task<KeychainStatus> deleteItem(KeychainQuery query) override;
    std::optional<std::string> errorMessage(KeychainStatus status) override;

    struct Op;

private:
    std::shared_ptr<Op> makeOp(int kind, const KeychainQuery& query, const KeychainWrite* write);
    Task<KeychainCopyResult> submit(std::shared_ptr<Op> op);
    void run(std::shared_ptr<Op> op);

    LinuxKeychainOptions options_;
    GlibWorker worker_;
};

}  // namespace fl::linux_port
