#pragma once

#include "runtime/bytes.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

namespace fl {

// Whether `signature` is a valid Ed25519 signature of `data` under the raw 32-byte `publicKey`.
bool verifyEd25519(std::span<const std::uint8_t> publicKey, std::span<const std::uint8_t> signature,
                   std::span<const std::uint8_t> data);

// The raw 32-byte Ed25519 public key in strict Base64, or nothing when it is not one.
std::optional<Bytes> decodeEd25519PublicKey(std::string_view base64);

// SHA-256 of a file's bytes in lower-case hex; nothing when it cannot be read.
std::optional<std::string> sha256HexOfFile(const std::filesystem::path& file);

struct ExtractionLimits {
    std::uint64_t maxTotalBytes = 512ull * 1024 * 1024;
    std::uint32_t maxEntries = 10000;
};

// Unpacks a zip archive into `destination` (created here, 0700; must not exist yet), entirely in
// process. Every entry is checked before anything is written: an absolute path, a ".." component,
// a link, a device or any entry that is neither a file nor a folder refuses the whole archive, as
// do more entries or more bytes than the limits allow. Files are written 0600.
// Throws ModelUpdateError::extractionFailed with an extraction_status code.
void extractModelArchive(const std::filesystem::path& archive, const std::filesystem::path& destination,
                         ExtractionLimits limits = {});

}  // namespace fl
