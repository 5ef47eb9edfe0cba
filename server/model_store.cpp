/*
 * Publishes signed model archives per channel and serves them back. Storage is either files under
 * a models directory or database tables, chosen by which constructor built the store. publish
 * checks the channel and version, reads the archive and its Ed25519 key, and matches the archive's
 * models/model_info.json against the request. It then signs both the archive bytes and the
 * manifest signing text, stores the archive without ever replacing different content under the
 * same version, and writes the channel's manifest XML. manifest, archivePath, archiveContent and
 * published read that state back, with archivePath answering only in file mode and archiveContent
 * only in database mode.
 */
#include "server/model_store.h"

#include <algorithm>

#include "models/manifest_signing.h"
#include "runtime/bytes.h"
#include "runtime/hash.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>

namespace fl::server {
namespace {

// The cap is one MiB on the model_info.json text read out of an archive.
constexpr std::size_t MAX_MODEL_INFO_BYTES = 1 << 20;

// isVersionText forbids '_' and isChannelName forbids '+', so the two names take different subsets
// of this set.
bool isNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-' || c == '+';
}

// A version is 1 to 64 characters drawn from letters, digits, '.', '-' and '+', and it may not
// start with '.'. "2.10+cpu" passes, while "1_0" and ".1" fail. The result also forms part of an
// archive file name.
bool isVersionText(std::string_view v) {
    if (v.empty() || v.size() > 64 || v.front() == '.') return false;
    for (char c : v)
        if (!isNameChar(c) || c == '_') return false;
    return true;
}

// Escapes all five XML special characters, so a value may sit in element text or in a
// double-quoted attribute.
std::string xmlEscape(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default: out += c;
        }
    }
    return out;
}

// An entry path is refused when it is empty, absolute, contains a backslash, or has any ".."
// segment. "a/../b" splits into "a", "..", "b" and is refused, while "a/..b" passes.
bool unsafeEntryPath(std::string_view p) {
    if (p.empty() || p.front() == '/' || p.find('\\') != std::string_view::npos) return true;
    std::size_t start = 0;
    // The `<=` lets the loop also test the segment after a final slash, and `start` passes the
    // size only after the last segment.
    while (start <= p.size()) {
        auto end = p.find('/', start);
        if (end == std::string_view::npos) end = p.size();
        if (p.substr(start, end - start) == "..") return true;
        start = end + 1;
    }
    return false;
}

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Gives nullopt when the file cannot be opened or holds no PEM private key. The key type is not
// checked here.
std::optional<PKey> loadPrivateKey(const std::filesystem::path& path) {
    std::unique_ptr<FILE, decltype(&std::fclose)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!f) return std::nullopt;
    PKey key(PEM_read_PrivateKey(f.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
    if (!key) return std::nullopt;
    return key;
}

// Only an Ed25519 key passes. Its raw public key must be exactly 32 bytes and is returned
// base64-encoded.
std::optional<std::string> rawPublicKey(EVP_PKEY* key) {
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_ED25519) return std::nullopt;
    Bytes raw(32);
    std::size_t len = raw.size();
    if (EVP_PKEY_get_raw_public_key(key, raw.data(), &len) != 1 || len != 32) return std::nullopt;
    return base64Encode(raw);
}

// Ed25519 signs in one shot with no separate digest, hence the null digest. The first
// EVP_DigestSign call only asks for the signature length, and the second writes the signature.
std::optional<Bytes> sign(EVP_PKEY* key, const std::string& bytes) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1) return std::nullopt;
    std::size_t len = 0;
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    if (EVP_DigestSign(ctx.get(), nullptr, &len, data, bytes.size()) != 1) return std::nullopt;
    Bytes sig(len);
    if (EVP_DigestSign(ctx.get(), sig.data(), &len, data, bytes.size()) != 1) return std::nullopt;
    sig.resize(len);
    return sig;
}

}  // namespace

// A channel name becomes a directory name, so it follows the version rules but allows '_' and
// forbids '+'.
bool isChannelName(std::string_view name) {
    if (name.empty() || name.size() > 64 || name.front() == '.') return false;
    for (char c : name)
        if (!isNameChar(c) || c == '+') return false;
    return true;
}

// "model-2.10.zip" passes with version "2.10". "model-.zip" fails the length test, and
// "model-1_0.zip" fails the version rules.
bool isArchiveName(std::string_view name) {
    constexpr std::string_view prefix = "model-";
    constexpr std::string_view suffix = ".zip";
    if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
        return false;
    return isVersionText(name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()));
}

// Reads the file as raw bytes. Returns nullopt when it cannot be opened or a read error occurs.
std::optional<std::string> readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return buffer.str();
}

// The bytes go to a new temporary file with a random suffix, created exclusively with mode 0600,
// and are synced before the rename. A reader of `path` therefore sees either the old file or the
// whole new one.
bool writeFileAtomically(const std::filesystem::path& path, const std::string& bytes) {
    const auto tmp = path.string() + ".tmp-" + hexEncode(secureRandomBytes(6));
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::size_t done = 0;
    while (done < bytes.size()) {
        const auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
        // Any failed or zero-length write abandons the file and removes the temporary copy.
        if (n <= 0) {
            ::close(fd);
            ::unlink(tmp.c_str());
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    // The temporary file sits in the same directory, so rename replaces `path` in one step. On any
    // failure the temporary file is removed.
    if (!synced || std::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

// Reads the zip from memory. Every entry's path and type are checked before anything is accepted,
// and only models/model_info.json is decompressed. A problem comes back as a message string
// instead of facts.
std::variant<ArchiveFacts, std::string> inspectModelArchive(const std::string& bytes) {
    std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), &archive_read_free);
    archive_read_support_format_zip(a.get());
    if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
        return std::string("not a zip archive: ") + archive_error_string(a.get());
    std::optional<std::string> info;
    archive_entry* entry = nullptr;
    int rc = 0;
    // A clean end of the archive is ARCHIVE_EOF. Any other code that ends the loop means a damaged
    // archive.
    while ((rc = archive_read_next_header(a.get(), &entry)) == ARCHIVE_OK) {
        const char* rawName = archive_entry_pathname(entry);
        const std::string name = rawName ? rawName : "";
        if (unsafeEntryPath(name)) return "unsafe entry path in archive: \"" + name + "\"";
        const auto type = archive_entry_filetype(entry);
        // Symbolic links, hard links and any entry other than a regular file or a folder are
        // refused.
        if ((type != AE_IFREG && type != AE_IFDIR) || archive_entry_hardlink(entry) || archive_entry_symlink(entry))
            return "archive entry is not a plain file or folder: \"" + name + "\"";
        // If the archive lists this path more than once, the last copy's content is kept.
        if (name == "models/model_info.json") {
            std::string content;
            char buf[8192];
            la_ssize_t n = 0;
            while ((n = archive_read_data(a.get(), buf, sizeof buf)) > 0) {
                content.append(buf, static_cast<std::size_t>(n));
                // The size test runs after each chunk is appended, so reading stops at the first
                // chunk that passes the cap.
                if (content.size() > MAX_MODEL_INFO_BYTES) return std::string("models/model_info.json is too large");
            }
            if (n < 0) return std::string("cannot read models/model_info.json: ") + archive_error_string(a.get());
            info = std::move(content);
        }
    }
    if (rc != ARCHIVE_EOF) return std::string("damaged archive: ") + archive_error_string(a.get());
    if (!info) return std::string("the archive has no models/model_info.json");
    // Parsing does not throw; bad JSON yields a discarded value that fails the object test below.
    const auto doc = nlohmann::json::parse(*info, nullptr, false);
    if (!doc.is_object() || !doc.contains("version") || !doc["version"].is_string() || !doc.contains("channel") ||
        !doc["channel"].is_string())
        return std::string("models/model_info.json needs string \"version\" and \"channel\"");
    return ArchiveFacts{doc["version"].get<std::string>(), doc["channel"].get<std::string>()};
}

// Every value is escaped. The ManifestSignature element is written only when a manifest signature
// is given.
std::string buildManifestXml(const std::string& channel, const std::string& version, const std::string& downloadUrl,
                             const std::string& signatureB64, const std::string& sha256,
                             const std::string& minAppVersion, const std::string& manifestSignatureB64) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ModelManifest>\n";
    xml += "  <Channel name=\"" + xmlEscape(channel) + "\">\n";
    xml += "    <Version>" + xmlEscape(version) + "</Version>\n";
    xml += "    <DownloadURL>" + xmlEscape(downloadUrl) + "</DownloadURL>\n";
    xml += "    <Signature>" + xmlEscape(signatureB64) + "</Signature>\n";
    xml += "    <SHA256>" + xmlEscape(sha256) + "</SHA256>\n";
    xml += "    <MinAppVersion>" + xmlEscape(minAppVersion) + "</MinAppVersion>\n";
    if (!manifestSignatureB64.empty())
        xml += "    <ManifestSignature>" + xmlEscape(manifestSignatureB64) + "</ManifestSignature>\n";
    xml += "  </Channel>\n</ModelManifest>\n";
    return xml;
}

// This is file mode: archives and manifests live under dataDir/models, and `database_` stays null.
ModelStore::ModelStore(std::filesystem::path dataDir) : root_(std::move(dataDir) / "models") {}

// This is database mode: `root_` stays empty, and every method reads and writes the model tables
// instead.
ModelStore::ModelStore(Database& database) : database_(&database) {}

std::optional<std::string> ModelStore::storeInDatabase(const PublishRequest& req, const PublishResult& result,
                                                       const std::string& bytes, const std::string& xml) {
    // Publishes are serialized under SERIALIZE_MODELS, and the archive and manifest are written in
    // one transaction.
    return database_->transaction([&](Connection& d) -> std::optional<std::string> {
        d.serialize(SERIALIZE_MODELS);
        {
            // A published version is never changed under an agent that may be downloading it.
            Statement known(d, "SELECT sha256 FROM model_archives WHERE channel = ? AND name = ?");
            known.bind(1, req.channel).bind(2, result.archiveName);
            // Republishing the same version with the same SHA-256 leaves the archive row alone and
            // only rewrites the manifest.
            if (known.step()) {
                if (known.text(0) != result.sha256)
                    return "version " + result.version + " is already published with different content";
            } else {
                known.reset();
                Statement add(d,
                              "INSERT INTO model_archives (channel, name, sha256, content, published_at) "
                              "VALUES (?, ?, ?, ?, ?)");
                // The archive is stored base64-encoded in a text column. archiveContent decodes
                // it.
                add.bind(1, req.channel).bind(2, result.archiveName).bind(3, result.sha256).bind(4, base64Encode(asBytes(bytes)));
                add.bind(5, static_cast<std::int64_t>(std::time(nullptr)));
                add.step();
            }
        }
        // Each channel keeps exactly one manifest, replaced by the newest publish.
        Statement manifest(d,
                           "INSERT INTO model_manifests (channel, xml, published_at) VALUES (?, ?, ?) "
                           "ON CONFLICT(channel) DO UPDATE SET xml = excluded.xml, published_at = excluded.published_at");
        manifest.bind(1, req.channel).bind(2, xml).bind(3, static_cast<std::int64_t>(std::time(nullptr)));
        manifest.step();
        return std::nullopt;
    });
}

std::filesystem::path ModelStore::channelDir(std::string_view channel) const { return root_ / std::string(channel); }

std::variant<PublishResult, std::string> ModelStore::publish(const PublishRequest& req) {
    if (!isChannelName(req.channel)) return std::string("invalid channel name (letters, digits, '.', '_', '-')");
    // An empty minimum app version means none and is left unchecked.
    if (!req.minAppVersion.empty() && !isVersionText(req.minAppVersion)) return std::string("invalid --min-app-version");
    const auto bytes = readFile(req.archive);
    if (!bytes) return "cannot read " + req.archive.string();
    auto key = loadPrivateKey(req.signingKey);
    // The key must both load and be Ed25519, because rawPublicKey returns nullopt for any other
    // type.
    if (!key || !rawPublicKey(key->get())) return "cannot read an Ed25519 private key from " + req.signingKey.string();

    auto facts = inspectModelArchive(*bytes);
    if (auto* problem = std::get_if<std::string>(&facts)) return *problem;
    const auto& info = std::get<ArchiveFacts>(facts);
    // The requested version is optional; when given, it must equal the archive's own version.
    if (req.version && *req.version != info.version)
        return "--version " + *req.version + " differs from models/model_info.json (" + info.version + ")";
    // The version comes from the archive, so it is checked here before it becomes part of a file
    // name.
    if (!isVersionText(info.version)) return "invalid version in models/model_info.json: \"" + info.version + "\"";
    // Agents refuse an archive whose own model_info.json names another channel than the entry.
    if (info.channel != req.channel)
        return "channel " + req.channel + " differs from models/model_info.json (" + info.channel + ")";

    PublishResult result;
    result.version = info.version;
    // The digest and the first signature cover the whole archive bytes.
    result.sha256 = sha256Hex(asBytes(*bytes));
    const auto sig = sign(key->get(), *bytes);
    if (!sig) return std::string("signing failed");
    result.signature = base64Encode(*sig);
    // The second signature covers channel, version, digest and minimum app version together
    // through modelManifestSigningText.
    const auto entrySig = sign(key->get(), modelManifestSigningText(req.channel, info.version, result.sha256, req.minAppVersion));
    if (!entrySig) return std::string("signing failed");
    result.manifestSignature = base64Encode(*entrySig);
    // Version "2.10" gives "model-2.10.zip", a name that isArchiveName accepts.
    result.archiveName = "model-" + info.version + ".zip";

    if (database_) {
        std::string base = req.baseUrl;
        while (!base.empty() && base.back() == '/') base.pop_back();
        const std::string url = base + "/ferrowline-models/" + req.channel + "/" + result.archiveName;
        const auto xml = buildManifestXml(req.channel, info.version, url, result.signature, result.sha256, req.minAppVersion,
                                          result.manifestSignature);
        if (auto problem = storeInDatabase(req, result, *bytes, xml)) return *problem;
        return result;
    }

    std::error_code ec;
    const auto dir = channelDir(req.channel);
    std::filesystem::create_directories(dir, ec);
    if (ec) return "cannot create " + dir.string() + ": " + ec.message();
    // Failures to tighten permissions do not stop publishing.
    std::filesystem::permissions(root_, std::filesystem::perms::owner_all, ec);
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);

    // A published version is never changed under an agent that may be downloading it.
    const auto archivePath = dir / result.archiveName;
    // An identical existing archive is kept as it is and the manifest is rewritten. Only differing
    // content is refused.
    if (auto existing = readFile(archivePath)) {
        if (*existing != *bytes) return "version " + info.version + " is already published with different content";
    } else if (!writeFileAtomically(archivePath, *bytes)) {
        return "cannot write " + archivePath.string();
    }
    std::string base = req.baseUrl;
    while (!base.empty() && base.back() == '/') base.pop_back();
    const std::string url = base + "/ferrowline-models/" + req.channel + "/" + result.archiveName;
    const auto xml = buildManifestXml(req.channel, info.version, url, result.signature, result.sha256, req.minAppVersion,
                                          result.manifestSignature);
    result.manifestPath = dir / "manifest.xml";
    if (!writeFileAtomically(result.manifestPath, xml)) return "cannot write " + result.manifestPath.string();
    return result;
}

std::optional<std::string> ModelStore::manifest(std::string_view channel, std::string_view publicBase) const {
    if (!isChannelName(channel)) return std::nullopt;
    std::optional<std::string> xml;
    if (database_) {
        xml = database_->read([&](Connection& d) -> std::optional<std::string> {
            Statement s(d, "SELECT xml FROM model_manifests WHERE channel = ?");
            s.bind(1, channel);
            if (!s.step()) return std::nullopt;
            return s.text(0);
        });
    } else {
        xml = readFile(channelDir(channel) / "manifest.xml");
    }
    if (!xml) return std::nullopt;
    const std::string relative = "<DownloadURL>/";
    const std::string absolute = "<DownloadURL>" + xmlEscape(publicBase) + "/";
    for (auto at = xml->find(relative); at != std::string::npos; at = xml->find(relative, at + absolute.size()))
        xml->replace(at, relative.size(), absolute);
    return xml;
}

// Answers only in file mode. The checked channel and archive names keep the path inside the
// channel's directory, and only an existing regular file is returned.
std::optional<std::filesystem::path> ModelStore::archivePath(std::string_view channel, std::string_view name) const {
    if (database_ || !isChannelName(channel) || !isArchiveName(name)) return std::nullopt;
    auto path = channelDir(channel) / std::string(name);
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
    return path;
}

// Answers only in database mode. A stored value that is not valid base64 throws DatabaseError
// instead of returning nullopt.
std::optional<std::string> ModelStore::archiveContent(std::string_view channel, std::string_view name) const {
    if (!database_ || !isChannelName(channel) || !isArchiveName(name)) return std::nullopt;
    const auto encoded = database_->read([&](Connection& d) -> std::optional<std::string> {
        Statement s(d, "SELECT content FROM model_archives WHERE channel = ? AND name = ?");
        s.bind(1, channel).bind(2, name);
        if (!s.step()) return std::nullopt;
        return s.text(0);
    });
    if (!encoded) return std::nullopt;
    const auto bytes = base64Decode(*encoded);
    if (!bytes) throw DatabaseError("model archive " + std::string(name) + " is damaged in the database", 0);
    return std::string(bytes->begin(), bytes->end());
}

namespace {

// Takes the text of the first such element, still XML-escaped, and returns an empty string when
// either tag is missing.
std::string manifestField(const std::string& xml, const std::string& tag) {
    const auto open = "<" + tag + ">";
    const auto start = xml.find(open);
    if (start == std::string::npos) return {};
    const auto end = xml.find("</" + tag + ">", start);
    if (end == std::string::npos) return {};
    return xml.substr(start + open.size(), end - start - open.size());
}

// The version list starts empty, and published() fills it.
PublishedChannel channelFrom(std::string channel, const std::string& xml) {
    return PublishedChannel{std::move(channel), manifestField(xml, "Version"), manifestField(xml, "MinAppVersion"),
                            manifestField(xml, "SHA256"), {}};
}

// "model-2.10.zip" -> "2.10"
std::string versionOfArchive(const std::string& name) {
    constexpr std::string_view prefix = "model-", suffix = ".zip";
    // A name too short to hold the prefix and suffix is returned unchanged.
    if (name.size() <= prefix.size() + suffix.size()) return name;
    return name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
}

}  // namespace

// Channels come back sorted by name in both modes. In database mode, versions follow publish time,
// then name, and archives of a channel with no manifest are left out. In file mode, a channel
// needs a valid directory name and a manifest.xml, and its versions follow file modification time,
// then name.
std::vector<PublishedChannel> ModelStore::published() const {
    std::vector<PublishedChannel> channels;
    if (database_) {
        database_->read([&](Connection& d) {
            Statement m(d, "SELECT channel, xml FROM model_manifests ORDER BY channel");
            while (m.step()) channels.push_back(channelFrom(m.text(0), m.text(1)));
            Statement a(d, "SELECT channel, name FROM model_archives ORDER BY channel, published_at, name");
            while (a.step()) {
                for (auto& c : channels)
                    if (c.channel == a.text(0)) c.versions.push_back(versionOfArchive(a.text(1)));
            }
        });
        return channels;
    }
    std::error_code ec;
    // A missing or unreadable models directory yields an empty list instead of an exception.
    for (const auto& entry : std::filesystem::directory_iterator(root_, ec)) {
        const auto name = entry.path().filename().string();
        if (!isChannelName(name)) continue;
        const auto xml = readFile(entry.path() / "manifest.xml");
        if (!xml) continue;
        auto channel = channelFrom(name, *xml);
        std::vector<std::pair<std::filesystem::file_time_type, std::string>> archives;
        for (const auto& file : std::filesystem::directory_iterator(entry.path(), ec)) {
            const auto archive = file.path().filename().string();
            if (isArchiveName(archive) && file.is_regular_file(ec)) archives.emplace_back(file.last_write_time(ec), archive);
        }
        std::sort(archives.begin(), archives.end());
        for (const auto& [when, archive] : archives) channel.versions.push_back(versionOfArchive(archive));
        channels.push_back(std::move(channel));
    }
    std::sort(channels.begin(), channels.end(),
              [](const PublishedChannel& a, const PublishedChannel& b) { return a.channel < b.channel; });
    return channels;
}

// O_EXCL refuses to overwrite an existing file, and the key is written unencrypted with mode 0600.
// On success the base64 public key is returned with an empty message.
GeneratedKey generateSigningKey(const std::filesystem::path& path) {
    PKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free);
    if (!key) return {std::nullopt, "key generation failed"};
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return {std::nullopt, "cannot create " + path.string() + " (it must not exist yet)"};
    // On success the FILE takes over the descriptor and closes it. If fdopen fails, the descriptor
    // has to be closed here.
    std::unique_ptr<FILE, decltype(&std::fclose)> f(::fdopen(fd, "wb"), &std::fclose);
    if (!f) {
        ::close(fd);
        return {std::nullopt, "cannot write " + path.string()};
    }
    if (PEM_write_PrivateKey(f.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return {std::nullopt, "cannot write " + path.string()};
    return {rawPublicKey(key.get()), ""};
}

// Tells apart a file that yields no private key from one that holds a key of another type.
std::variant<std::string, KeyFileError> publicKeyOf(const std::filesystem::path& path) {
    auto key = loadPrivateKey(path);
    if (!key) return KeyFileError::unreadable;
    auto pub = rawPublicKey(key->get());
    if (!pub) return KeyFileError::notEd25519;
    return *pub;
}

}  // namespace fl::server
