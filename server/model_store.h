#pragma once

// The model store: per channel, a manifest and the archives it points to, kept under
// <data>/models/<channel>/ beside a SQLite store, or in the database itself when that is shared by
// several servers (so that a release published once is served by all of them). Publishing checks
// the archive, signs it with Ed25519 and rewrites the channel's manifest; the server only reads.

#include "server/database.h"

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace fl::server {

struct PublishRequest {
    std::string channel;
    std::filesystem::path archive;
    std::filesystem::path signingKey;  // PEM (PKCS#8) Ed25519 private key
    std::optional<std::string> version;  // must agree with models/model_info.json when given
    std::string minAppVersion;
    // Absolute base for DownloadURL; when empty the manifest holds a path and the server prefixes
    // its own public address when it serves the manifest.
    std::string baseUrl;
};

struct PublishResult {
    std::string version;
    std::string sha256;
    std::string signature;  // Base64
    // Base64 Ed25519 signature of the entry (channel, version, digest, minimum app version).
    std::string manifestSignature;
    std::string archiveName;
    std::filesystem::path manifestPath;  // empty when the store is a database
};

struct ArchiveFacts {
    std::string version;
    std::string channel;
};

bool isChannelName(std::string_view name);
bool isArchiveName(std::string_view name);

// Refuses entries with absolute paths, "..", links or devices, and requires models/model_info.json
// with string "version" and "channel". Returns the facts or the problem.
std::variant<ArchiveFacts, std::string> inspectModelArchive(const std::string& bytes);

std::string buildManifestXml(const std::string& channel, const std::string& version, const std::string& downloadUrl,
                             const std::string& signatureB64, const std::string& sha256, const std::string& minAppVersion,
                             const std::string& manifestSignatureB64 = "");

// What one channel offers: the manifest's entry, and every version ever published to it.
struct PublishedChannel {
    std::string channel;
    std::string version;  // the one agents are offered
    std::string minAppVersion;
    std::string sha256;
    std::vector<std::string> versions;  // oldest first
};

class ModelStore {
public:
    explicit ModelStore(std::filesystem::path dataDir);
    explicit ModelStore(Database& database);

    std::variant<PublishResult, std::string> publish(const PublishRequest& request);

    // The channel's manifest with relative download paths made absolute under publicBase.
    std::optional<std::string> manifest(std::string_view channel, std::string_view publicBase) const;
    // An archive kept as a file (served from disk), or in the database (served from memory).
    std::optional<std::filesystem::path> archivePath(std::string_view channel, std::string_view name) const;
    std::optional<std::string> archiveContent(std::string_view channel, std::string_view name) const;
    std::vector<PublishedChannel> published() const;

private:
    std::filesystem::path channelDir(std::string_view channel) const;
    std::optional<std::string> storeInDatabase(const PublishRequest& req, const PublishResult& result,
                                               const std::string& bytes, const std::string& xml);
    std::filesystem::path root_;
    Database* database_ = nullptr;
};

// Writes a new Ed25519 private key (PEM, 0600, refusing to overwrite) and returns the raw public
// key in Base64, the form the agent's verification key setting takes.
struct GeneratedKey {
    std::optional<std::string> publicKey;  // set on success
    std::string error;
};
GeneratedKey generateSigningKey(const std::filesystem::path& path);
enum class KeyFileError { unreadable, notEd25519 };
std::variant<std::string, KeyFileError> publicKeyOf(const std::filesystem::path& path);

// Reads a whole file; nullopt when it cannot.
std::optional<std::string> readFile(const std::filesystem::path& path);
// Writes beside the target and renames over it, so readers see the old or the new file.
bool writeFileAtomically(const std::filesystem::path& path, const std::string& bytes);

}  // namespace fl::server
