/*
 * Provides the checking and unpacking helpers for a model update: Ed25519 verification and key
 * decoding through OpenSSL's EVP interface, streaming SHA-256 of a file, and zip extraction
 * through libarchive. Extraction reads the archive twice. `checkEntries` walks only the headers
 * and refuses the whole archive on any unsafe entry. `extractModelArchive` then reopens it and
 * writes the entries, requiring each header to match the one checked at the same position.
 * Extraction failures throw `ModelUpdateError::extractionFailed`, while the verification and
 * hashing helpers report failure as false or nothing.
 */
#include "models/model_archive.h"

#include "models/model_update_error.h"
#include "runtime/hash.h"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace fl {

namespace fs = std::filesystem;

// Ed25519 hashes internally, so the init gets no digest and the one-shot `EVP_DigestVerify` checks
// the whole message. A key other than 32 bytes, a signature other than 64 bytes, or any OpenSSL
// allocation or init failure yields false.
bool verifyEd25519(std::span<const std::uint8_t> publicKey, std::span<const std::uint8_t> signature,
                   std::span<const std::uint8_t> data) {
    if (publicKey.size() != 32 || signature.size() != 64) return false;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()), &EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data.data(), data.size()) == 1;
}

std::optional<Bytes> decodeEd25519PublicKey(std::string_view base64) {
    auto raw = base64Decode(base64);
    if (!raw || raw->size() != 32) return std::nullopt;
    // Reject what OpenSSL would not take as a key.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw->data(), raw->size()), &EVP_PKEY_free);
    if (!key) return std::nullopt;
    return raw;
}

// Reads 64 KiB blocks until the stream stops. The short last read sets eof and fail, which ends
// the loop normally; only badbit, a real read error, gives nothing. A 150,000-byte file is fed as
// 65,536, 65,536 and 18,928 bytes.
std::optional<std::string> sha256HexOfFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    Sha256Hasher hasher;
    std::vector<char> block(1 << 16);
    while (in) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        const auto n = in.gcount();
        if (n > 0) hasher.update({reinterpret_cast<const std::uint8_t*>(block.data()), static_cast<std::size_t>(n)});
    }
    if (in.bad()) return std::nullopt;
    return sha256Hex(hasher.finish());
}

namespace {

using Reader = std::unique_ptr<struct archive, decltype(&archive_read_free)>;

// Only the zip format is enabled, so any other archive type fails to open. The error carries
// libarchive's message when it has one.
Reader openZip(const fs::path& file) {
    Reader reader(archive_read_new(), &archive_read_free);
    if (!reader) throw ModelUpdateError::extractionFailed(extraction_status::UNREADABLE_ARCHIVE, "out of memory");
    archive_read_support_format_zip(reader.get());
    if (archive_read_open_filename(reader.get(), file.c_str(), 1 << 16) != ARCHIVE_OK) {
        throw ModelUpdateError::extractionFailed(extraction_status::UNREADABLE_ARCHIVE,
                                                 archive_error_string(reader.get()) ? archive_error_string(reader.get())
                                                                                    : "cannot open");
    }
    return reader;
}

// The entry's path as a safe relative path, or nothing.
std::optional<fs::path> safeRelativePath(const char* name) {
    // Splits on '/', dropping empty and "." parts and refusing any "..". So "a//./b/" becomes a/b,
    // "a/../b" is refused, and "./" is refused as empty. The loop runs while begin <= size so the
    // part after the last slash is seen; for "a/b", begin goes 0, 2, then 4 and stops.
    if (!name || !*name) return std::nullopt;
    const std::string text(name);
    if (text.front() == '/') return std::nullopt;
    fs::path relative;
    std::size_t begin = 0;
    while (begin <= text.size()) {
        const auto end = std::min(text.find('/', begin), text.size());
        const std::string part = text.substr(begin, end - begin);
        if (part == "..") return std::nullopt;
        if (!part.empty() && part != ".") relative /= part;
        begin = end + 1;
    }
    if (relative.empty()) return std::nullopt;
    return relative;
}

// What the second pass must find again at the same position.
struct CheckedEntry {
    fs::path relative;
    bool directory = false;
};

[[noreturn]] void refuse(const std::string& what) {
    throw ModelUpdateError::extractionFailed(extraction_status::UNSAFE_ENTRY, what);
}

// The first pass reads headers only: nothing is written unless every entry is acceptable.
std::vector<CheckedEntry> checkEntries(const fs::path& file, const ExtractionLimits& limits) {
    // No size is checked in this pass. The byte limit applies to the bytes actually decompressed
    // during extraction. `ARCHIVE_WARN` headers are accepted here.
    Reader reader = openZip(file);
    std::vector<CheckedEntry> entries;
    std::uint64_t declared = 0;
    struct archive_entry* entry = nullptr;
    for (;;) {
        const int r = archive_read_next_header(reader.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
            throw ModelUpdateError::extractionFailed(
                extraction_status::UNREADABLE_ARCHIVE,
                archive_error_string(reader.get()) ? archive_error_string(reader.get()) : "damaged archive");
        }
        const char* name = archive_entry_pathname(entry);
        const std::string shown = name ? name : "(no name)";
        auto relative = safeRelativePath(name);
        if (!relative) refuse("unsafe path " + shown);
        if (archive_entry_hardlink(entry) || archive_entry_symlink(entry)) refuse("link entry " + shown);
        const auto type = archive_entry_filetype(entry);
        if (type != AE_IFREG && type != AE_IFDIR) refuse("entry " + shown + " is neither a file nor a folder");
        // With the default limit of 10000, the 10001st entry refuses the archive.
        if (++declared > limits.maxEntries) refuse("too many entries");
        entries.push_back({*relative, type == AE_IFDIR});
        if (archive_read_data_skip(reader.get()) != ARCHIVE_OK) {
            throw ModelUpdateError::extractionFailed(
                extraction_status::UNREADABLE_ARCHIVE,
                archive_error_string(reader.get()) ? archive_error_string(reader.get()) : "damaged archive");
        }
    }
    return entries;
}

// Only a creation failure throws. An already existing folder passes, so repeated folder entries
// are accepted.
void createPrivateFolder(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw ModelUpdateError::extractionFailed(extraction_status::WRITE_FAILED, "cannot create " + dir.string());
    fs::permissions(dir, fs::perms::owner_all, ec);
}

}  // namespace

// The destination must not exist and its parent must, because `create_directory` is not recursive.
// The check pass runs first, so a refused archive never creates the destination.
void extractModelArchive(const fs::path& archive, const fs::path& destination, ExtractionLimits limits) {
    const auto checked = checkEntries(archive, limits);

    std::error_code ec;
    if (fs::exists(destination, ec) || !fs::create_directory(destination, ec)) {
        throw ModelUpdateError::extractionFailed(extraction_status::WRITE_FAILED,
                                                 "cannot create " + destination.string());
    }
    fs::permissions(destination, fs::perms::owner_all, ec);

    Reader reader = openZip(archive);
    std::uint64_t written = 0;
    std::vector<char> block(1 << 16);
    struct archive_entry* entry = nullptr;
    for (const auto& expected : checked) {
        // Iterating the checked list reads exactly as many headers as the first pass, and any
        // header error here is reported as a changed archive.
        if (archive_read_next_header(reader.get(), &entry) != ARCHIVE_OK) {
            throw ModelUpdateError::extractionFailed(extraction_status::UNREADABLE_ARCHIVE, "archive changed while read");
        }
        // The second read must see the entries the first one checked.
        auto relative = safeRelativePath(archive_entry_pathname(entry));
        if (!relative || *relative != expected.relative || archive_entry_hardlink(entry) ||
            archive_entry_symlink(entry) || (archive_entry_filetype(entry) == AE_IFDIR) != expected.directory) {
            refuse("archive changed while read");
        }
        const fs::path target = destination / expected.relative;
        if (expected.directory) {
            createPrivateFolder(target);
            continue;
        }
        // Each file's parent folder is created even when the archive has no entry for that folder.
        createPrivateFolder(target.parent_path());
        // A path that already exists is a duplicate entry; never write through it.
        if (fs::symlink_status(target, ec).type() != fs::file_type::not_found) refuse("duplicate entry " + relative->string());
        std::ofstream out(target, std::ios::binary | std::ios::trunc);
        if (!out) throw ModelUpdateError::extractionFailed(extraction_status::WRITE_FAILED, "cannot write " + target.string());
        fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write, ec);
        for (;;) {
            const la_ssize_t n = archive_read_data(reader.get(), block.data(), block.size());
            if (n == 0) break;
            if (n < 0) {
                throw ModelUpdateError::extractionFailed(
                    extraction_status::UNREADABLE_ARCHIVE,
                    archive_error_string(reader.get()) ? archive_error_string(reader.get()) : "damaged entry");
            }
            // The count spans all entries, so the limit is on the archive's total. With the
            // default 512 MiB, the block that takes the sum past 536,870,912 bytes refuses before
            // it is written, and files already written stay.
            written += static_cast<std::uint64_t>(n);
            if (written > limits.maxTotalBytes) refuse("archive expands beyond " + std::to_string(limits.maxTotalBytes) + " bytes");
            out.write(block.data(), n);
        }
        // Closing flushes, so a write error that shows only at flush is still caught by the check
        // below.
        out.close();
        if (!out) throw ModelUpdateError::extractionFailed(extraction_status::WRITE_FAILED, "cannot write " + target.string());
    }
    // After the last checked entry the archive must be at its end; an extra entry refuses it.
    if (archive_read_next_header(reader.get(), &entry) != ARCHIVE_EOF) refuse("archive changed while read");
}

}  // namespace fl
