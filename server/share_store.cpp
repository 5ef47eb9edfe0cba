/*
 * Validates posted one-time shares, stores them with an expiry, and hands each out at most once by
 * deleting its row in the same statement that reads it. parseShare checks sizes and encodings
 * before create inserts, and create also sweeps expired rows. take consults the stored verifier. A
 * share without one goes to anyone with the id. A share with one goes only to a caller presenting
 * the same verifier. A failed match is reported as mistyped and leaves the share in place.
 */
#include "server/share_store.h"

#include "runtime/bytes.h"
#include "server/field_reader.h"

namespace fl::server {
namespace {

// 16 random bytes make 24 Base64 characters, the last two of them '=' padding; base64Url drops the
// padding, which is why isDocumentId wants exactly 22.
constexpr std::size_t ID_BYTES = 16;
constexpr std::size_t IV_BYTES = 12;
constexpr std::size_t TAG_BYTES = 16;

std::string base64Url(std::string_view standard) {
    std::string out;
    for (char c : standard) {
        if (c == '+') out += '-';
        else if (c == '/') out += '_';
        else if (c != '=') out += c;
    }
    return out;
}

}  // namespace

std::string newDocumentId() { return base64Url(base64Encode(secureRandomBytes(ID_BYTES))); }

bool isDocumentId(std::string_view text) {
    if (text.size() != 22) return false;
    for (char c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

std::optional<ShareRecord> parseShare(const SharePolicy& policy, FieldReader& r) {
    if (!r.requireObject()) return std::nullopt;
    ShareRecord share;
    // Base64 grows by 4/3; the bound on the text keeps the decode itself small.
    share.ciphertext = r.text("ciphertext", (policy.maxCiphertextBytes + 2) / 3 * 4, false);
    share.iv = r.text("iv", 64, false);
    if (!r.ok()) return std::nullopt;
    // Sizes are checked on the decoded bytes. With the default 64 KiB limit the text bound is
    // (65536 + 2) / 3 * 4 = 87384 characters, and a text that fits can still decode to 65538 bytes
    // or to fewer than the 16 tag bytes.
    const auto sealed = base64Decode(share.ciphertext);
    if (!sealed) {
        r.fail("ciphertext", "must be standard Base64");
    } else if (sealed->size() < TAG_BYTES) {
        r.fail("ciphertext", "is shorter than an AES-GCM tag");
    } else if (sealed->size() > policy.maxCiphertextBytes) {
        r.fail("ciphertext", "is larger than " + std::to_string(policy.maxCiphertextBytes) + " bytes");
    }
    const auto iv = base64Decode(share.iv);
    if (!iv || iv->size() != IV_BYTES) r.fail("iv", "must be 12 bytes in standard Base64");
    // The optional verifier is read only once ciphertext and nonce have passed. It is stored in
    // normalized form, so take can compare it with an equally normalized verifier by plain
    // equality.
    if (r.ok()) {
        if (const auto text = r.optionalText("verifier", 64)) {
            share.verifier = normalizeSha256Hex(*text);
            if (!share.verifier) r.fail("verifier", "must be a SHA-256 in hexadecimal");
        }
    }
    if (!r.ok()) return std::nullopt;
    return share;
}

ShareStore::ShareStore(Database& db, NowFn now, SharePolicy policy) : db_(db), now_(std::move(now)), policy_(policy) {}

std::string ShareStore::create(const ShareRecord& share, std::int64_t userId) {
    return db_.transaction([&](Connection& d) {
        const auto now = now_();
        // Expired shares are swept here, inside the insert's transaction; nothing else in this
        // file removes a share that is never taken.
        Statement purge(d, "DELETE FROM secret_shares WHERE expires_at <= ?");
        purge.bind(1, toMillis(now));
        purge.step();
        const std::string id = newDocumentId();
        Statement s(d,
                    "INSERT INTO secret_shares (id, ciphertext, iv, user_id, created_at, expires_at, verifier) "
                    "VALUES (?, ?, ?, ?, ?, ?, ?)");
        s.bind(1, id)
            .bind(2, share.ciphertext)
            .bind(3, share.iv)
            .bind(4, userId)
            .bind(5, toMillis(now))
            .bind(6, toMillis(now + policy_.lifetime))
            .bind(7, share.verifier);
        s.step();
        return id;
    });
}

std::optional<ShareRecord> ShareStore::take(std::string_view documentId) {
    return take(documentId, std::nullopt).share;
}

ShareTakeResult ShareStore::take(std::string_view documentId, std::optional<std::string_view> verifier) {
    if (!isDocumentId(documentId)) return {};
    const auto presented = verifier ? normalizeSha256Hex(*verifier) : std::nullopt;
    return db_.transaction([&](Connection& d) -> ShareTakeResult {
        // Deleting and reading in one statement: two readers racing for one share cannot both win,
        // and a reader with the wrong key's verifier deletes nothing.
        Statement s(d, "DELETE FROM secret_shares WHERE id = ? AND (verifier IS NULL OR verifier = ?) "
                       "RETURNING ciphertext, iv, expires_at");
        // Without a verifier, or with one that does not normalize, "-" is bound in its place. It
        // is not hexadecimal, so only a share stored without a verifier can match.
        s.bind(1, documentId).bind(2, presented ? *presented : std::string("-"));
        if (s.step()) {
            ShareRecord share{s.text(0), s.text(1), std::nullopt};
            // An expired share is deleted all the same but reported as gone, and the statement is
            // run to its end before the transaction commits.
            const bool expired = s.integer(2) <= toMillis(now_());
            while (s.step()) {
            }
            if (expired) return {};
            return {ShareTake::taken, std::move(share)};
        }
        Statement left(d, "SELECT expires_at FROM secret_shares WHERE id = ?");
        left.bind(1, documentId);
        if (left.step() && left.integer(0) > toMillis(now_())) return {ShareTake::mistyped, std::nullopt};
        return {};
    });
}

}  // namespace fl::server
