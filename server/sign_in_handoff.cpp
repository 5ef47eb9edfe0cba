/*
 * Keeps a sign-in deep link under a random cookie id for a limited time, either in a mutex-guarded
 * map or, when constructed with a shared database, in a table that every instance reads. In the
 * database, the row key and the AES-256-GCM key are both SHA-256 hashes of the id with different
 * prefixes, so a row can only be found and opened with the id itself. put stores a link and
 * returns its id. take removes the entry on first lookup and returns nothing for an expired entry,
 * though it removes that entry too.
 */
#include "server/sign_in_handoff.h"

#include "runtime/bytes.h"
#include "runtime/hash.h"
#include "server/account_store.h"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

namespace fl::server {
namespace {

constexpr std::size_t MAX_WAITING = 10'000;
constexpr std::size_t NONCE_BYTES = 12;
constexpr std::size_t TAG_BYTES = 16;

// The row's key and the sealing key both come from the cookie's value; neither reveals it.
std::string rowId(const std::string& id) { return sha256Hex("ferrowline sign-in hand-off id " + id); }
Sha256Digest sealingKey(const std::string& id) { return sha256("ferrowline sign-in hand-off key " + id); }

using Cipher = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// The sealed value is nonce, ciphertext and tag in that order, then Base64: a 100-byte link
// becomes 12 + 100 + 16 = 128 bytes, or 172 characters. GCM ciphertext is as long as the link, so
// the tag is written right after it.
std::string seal(const std::string& id, const std::string& link) {
    const auto key = sealingKey(id);
    const auto nonce = secureRandomBytes(NONCE_BYTES);
    Cipher ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    Bytes out(nonce.begin(), nonce.end());
    out.resize(NONCE_BYTES + link.size() + TAG_BYTES);
    int n = 0;
    int tail = 0;
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1 ||
        EVP_EncryptUpdate(ctx.get(), out.data() + NONCE_BYTES, &n, reinterpret_cast<const unsigned char*>(link.data()),
                          static_cast<int>(link.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), out.data() + NONCE_BYTES + n, &tail) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, TAG_BYTES, out.data() + NONCE_BYTES + link.size()) != 1)
        throw std::runtime_error("sealing the sign-in hand-off failed");
    return base64Encode(out);
}

std::optional<std::string> unseal(const std::string& id, const std::string& sealed) {
    const auto bytes = base64Decode(sealed);
    // Anything shorter than nonce plus tag, 28 bytes, cannot be a sealed link.
    if (!bytes || bytes->size() < NONCE_BYTES + TAG_BYTES) return std::nullopt;
    const auto key = sealingKey(id);
    const std::size_t length = bytes->size() - NONCE_BYTES - TAG_BYTES;
    std::string link(length, '\0');
    Bytes tag(bytes->end() - TAG_BYTES, bytes->end());
    Cipher ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    int n = 0;
    int tail = 0;
    // A wrong id gives a different key, so the tag check in DecryptFinal fails and nothing is
    // returned instead of garbled text.
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), bytes->data()) != 1 ||
        EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(link.data()), &n, bytes->data() + NONCE_BYTES,
                          static_cast<int>(length)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, TAG_BYTES, tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(link.data()) + n, &tail) != 1)
        return std::nullopt;
    return link;
}

}  // namespace

SignInHandoff::SignInHandoff(NowFn now, std::chrono::seconds lifetime) : now_(std::move(now)), lifetime_(lifetime) {}

SignInHandoff::SignInHandoff(Database& shared, NowFn now, std::chrono::seconds lifetime)
    : shared_(&shared), now_(std::move(now)), lifetime_(lifetime) {}

std::string SignInHandoff::put(std::string deepLink) {
    const auto id = newToken();
    if (shared_) {
        shared_->transaction([&](Connection& d) {
            const auto now = toMillis(now_());
            // Each put sweeps expired rows; nothing else deletes rows that are never taken.
            Statement purge(d, "DELETE FROM sign_in_handoffs WHERE expires_at <= ?");
            purge.bind(1, now).step();
            Statement add(d, "INSERT INTO sign_in_handoffs (id, sealed_link, expires_at) VALUES (?, ?, ?)");
            add.bind(1, rowId(id)).bind(2, seal(id, deepLink)).bind(3, toMillis(now_() + lifetime_)).step();
        });
        return id;
    }
    std::lock_guard lock(mutex_);
    const auto now = now_();
    // Expired entries go first. If 10,000 remain, the entry whose id sorts first in the map is
    // dropped, so the map never grows past that count.
    std::erase_if(links_, [&](const auto& entry) { return entry.second.second <= now; });
    if (links_.size() >= MAX_WAITING) links_.erase(links_.begin());
    links_[id] = {std::move(deepLink), now + lifetime_};
    return id;
}

std::optional<std::string> SignInHandoff::take(const std::string& id) {
    if (shared_) {
        // An empty id is refused before hashing, so no query is made for it.
        if (id.empty()) return std::nullopt;
        const auto sealed = shared_->transaction([&](Connection& d) -> std::optional<std::string> {
            // Read and removed in one statement: handed out once, whichever instance asks.
            Statement s(d, "DELETE FROM sign_in_handoffs WHERE id = ? RETURNING sealed_link, expires_at");
            s.bind(1, rowId(id));
            if (!s.step()) return std::nullopt;
            auto link = s.text(0);
            // The row is already deleted when it is found expired, so a late take also clears it.
            const bool expired = s.integer(1) <= toMillis(now_());
            while (s.step()) {
            }
            if (expired) return std::nullopt;
            return link;
        });
        if (!sealed) return std::nullopt;
        return unseal(id, *sealed);
    }
    std::lock_guard lock(mutex_);
    const auto it = links_.find(id);
    if (it == links_.end()) return std::nullopt;
    auto link = std::move(it->second);
    links_.erase(it);
    if (link.second <= now_()) return std::nullopt;
    return std::move(link.first);
}

}  // namespace fl::server
