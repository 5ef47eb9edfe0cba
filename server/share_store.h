#pragma once

// One-time secret shares: the server keeps only the ciphertext and nonce (the key stays in the
// link's fragment) and hands them out once.

#include "server/database.h"
#include "server/field_reader.h"
#include "server/server_clock.h"

#include <chrono>
#include <optional>
#include <string>

namespace fl::server {

struct SharePolicy {
    std::chrono::seconds lifetime{7 * 24 * 3600};
    std::size_t maxCiphertextBytes = 64 * 1024;  // decoded; the agent's 1000-character limit needs far less
};

struct ShareRecord {
    std::string ciphertext;  // Base64 as posted
    std::string iv;
    // Lower-case hex SHA-256 of the link's key, when the agent sent it: the share is then given only
    // to a reader who presents it. Shares of older agents have none.
    std::optional<std::string> verifier;
};

enum class ShareTake { taken, mistyped, gone };
struct ShareTakeResult {
    ShareTake outcome = ShareTake::gone;
    std::optional<ShareRecord> share;  // when taken
};

std::optional<ShareRecord> parseShare(const SharePolicy& policy, FieldReader& reader);

// A document id of 128 random bits in URL-safe characters.
std::string newDocumentId();
bool isDocumentId(std::string_view text);

class ShareStore {
public:
    ShareStore(Database& db, NowFn now, SharePolicy policy);

    std::string create(const ShareRecord& share, std::int64_t userId);
    // Removes and returns the share: a second call, or a call after expiry, finds nothing. A share
    // stored with a verifier is taken only with the same verifier; any other leaves it in place
    // (mistyped).
    std::optional<ShareRecord> take(std::string_view documentId);
    ShareTakeResult take(std::string_view documentId, std::optional<std::string_view> verifier);
    const SharePolicy& policy() const { return policy_; }

private:
    Database& db_;
    NowFn now_;
    SharePolicy policy_;
};

}  // namespace fl::server
