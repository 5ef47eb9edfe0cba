/*
 * Reads and writes the compiled pattern database as one file behind a text header, and reads the
 * package's shipped copy the same way. store makes the folder private, encodes header and payload,
 * and swaps the file in through a temporary one. load and loadShippedDatabase check ownership and
 * permissions on the folder and on the opened file, read under 64 MiB, and pass the bytes to
 * decode, which checks the format line, fingerprint and SHA-256. Each failure returns false or
 * nullopt with a reason in `problem`.
 */
#include "engine/detect/database_cache.h"

#include "runtime/hash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace fl::detect {
namespace {

// The first line of every file; decode compares it byte for byte, so changing it makes every
// existing file fail to decode.
constexpr std::string_view MAGIC = "ferrowline-pattern-db 1\n";

// True when the effective user owns the file and none of the `forbidden` bits are set; 0077
// forbids any group or other access.
bool isPrivate(const struct stat& st, mode_t forbidden) {
    return st.st_uid == ::geteuid() && (st.st_mode & forbidden) == 0;
}

}  // namespace

bool DatabaseCache::ensurePrivateDir(std::string& problem) const {
    std::error_code ec;
    std::filesystem::path partial;
    // Creates each ancestor in turn with mode 0700 (less the umask); one that already exists is
    // left as it is, so only the final folder's permissions are checked below.
    for (const auto& part : dir_) {
        partial /= part;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
            problem = "cannot create " + partial.string() + ": " + std::strerror(errno);
            return false;
        }
    }
    struct stat st {};
    // lstat does not follow links, so a symlink in place of the folder fails the directory test.
    if (::lstat(dir_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !isPrivate(st, 0077)) {
        problem = dir_.string() + " is not a private folder of ours (0700)";
        return false;
    }
    return true;
}

std::optional<std::string> DatabaseCache::load(std::string_view fingerprint, std::string& problem) const {
    struct stat dirStat {};
    // A missing folder is reported without creating anything; only store creates it.
    if (::lstat(dir_.c_str(), &dirStat) != 0) {
        problem = "no cache yet";
        return std::nullopt;
    }
    if (!S_ISDIR(dirStat.st_mode) || !isPrivate(dirStat, 0077)) {
        problem = dir_.string() + " is not a private folder of ours (0700)";
        return std::nullopt;
    }
    // O_NOFOLLOW refuses a symlink at patterns.db, and the checks below run on this descriptor, so
    // they describe the very file that is read.
    const int fd = ::open(file().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        problem = "no cached database";
        return std::nullopt;
    }
    struct stat st {};
    std::string bytes;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && isPrivate(st, 0077) && st.st_size < (64 << 20)) {
        bytes.resize(static_cast<std::size_t>(st.st_size));
        std::size_t got = 0;
        while (got < bytes.size()) {
            const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        // A short read leaves fewer bytes; decode's SHA-256 check or header check then rejects the
        // result.
        bytes.resize(got);
    } else {
        problem = "cached database is not a private file of ours (0600)";
        ::close(fd);
        return std::nullopt;
    }
    ::close(fd);
    return decode(bytes, fingerprint, problem);
}

// Example: payload "abc" gives MAGIC, the fingerprint and '\n', the 64 hex digits of
// SHA-256("abc") and '\n', then "abc". decode expects a 64-character fingerprint, so any other
// length is never accepted back.
std::string DatabaseCache::encode(std::string_view fingerprint, std::string_view serialized) {
    std::string bytes(MAGIC);
    bytes += fingerprint;
    bytes += '\n';
    bytes += sha256Hex(serialized);
    bytes += '\n';
    bytes += serialized;
    return bytes;
}

std::optional<std::string> DatabaseCache::decode(std::string_view bytes, std::string_view fingerprint, std::string& problem) {
    // MAGIC, fingerprint line, SHA-256 line, payload.
    const std::size_t headerSize = MAGIC.size() + 65 + 65;
    if (bytes.size() <= headerSize || bytes.substr(0, MAGIC.size()) != MAGIC) {
        problem = "database file has no valid header";
        return std::nullopt;
    }
    const std::string_view header(bytes.data() + MAGIC.size(), 130);
    if (header.substr(0, 64) != fingerprint || header[64] != '\n' || header[129] != '\n') {
        problem = "database file is for another catalogue";
        return std::nullopt;
    }
    std::string payload(bytes.substr(headerSize));
    if (sha256Hex(payload) != header.substr(65, 64)) {
        problem = "database file fails its SHA-256 check";
        return std::nullopt;
    }
    return payload;
}

std::optional<std::string> loadShippedDatabase(const std::filesystem::path& file, std::string_view fingerprint,
                                               std::string& problem) {
    // Unlike the cache, a file owned by root is accepted, and only group and other write bits
    // (0022) are forbidden, so a world-readable package file passes; the folder is checked with
    // stat, which follows links.
    auto trusted = [](const struct stat& st) { return (st.st_uid == 0 || st.st_uid == ::geteuid()) && (st.st_mode & 0022) == 0; };
    struct stat dirStat {};
    if (::stat(file.parent_path().c_str(), &dirStat) != 0 || !trusted(dirStat)) {
        problem = "the shipped database's folder can be written by others";
        return std::nullopt;
    }
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        problem = "no shipped database";
        return std::nullopt;
    }
    struct stat st {};
    std::string bytes;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !trusted(st) || st.st_size >= (64 << 20)) {
        ::close(fd);
        problem = "the shipped database is not a file only root or we can write";
        return std::nullopt;
    }
    bytes.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    bytes.resize(got);
    return DatabaseCache::decode(bytes, fingerprint, problem);
}

bool DatabaseCache::store(std::string_view fingerprint, std::string_view serialized, std::string& problem) const {
    if (!ensurePrivateDir(problem)) return false;
    const std::string bytes = encode(fingerprint, serialized);
    const std::filesystem::path tmp = dir_ / ("patterns.db." + std::to_string(::getpid()) + ".tmp");
    // O_EXCL fails if a temporary of this name already exists; the pid in the name keeps two
    // processes from writing the same one.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        problem = "cannot write " + tmp.string() + ": " + std::strerror(errno);
        return false;
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    // The data is flushed before the rename, so patterns.db is only ever replaced by a complete
    // file, in one step within the folder.
    const bool ok = done == bytes.size() && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok || ::rename(tmp.c_str(), file().c_str()) != 0) {
        ::unlink(tmp.c_str());
        problem = "cannot write the cached database";
        return false;
    }
    return true;
}

}  // namespace fl::detect
