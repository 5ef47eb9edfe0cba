#pragma once

// A compiled pattern database kept in a private folder. The file is used only if the folder and
// the file belong to us and nobody else can write them, and if its fingerprint (the catalogue's)
// and its SHA-256 match; anything else is ignored and rewritten.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace fl::detect {

class DatabaseCache {
public:
    explicit DatabaseCache(std::filesystem::path dir) : dir_(std::move(dir)) {}

    // The serialized database for `fingerprint`, or nullopt with `problem` set.
    std::optional<std::string> load(std::string_view fingerprint, std::string& problem) const;
    bool store(std::string_view fingerprint, std::string_view serialized, std::string& problem) const;

    std::filesystem::path file() const { return dir_ / "patterns.db"; }

    // A database file's bytes: a header (format, fingerprint, SHA-256 of the payload) and the payload.
    static std::string encode(std::string_view fingerprint, std::string_view serialized);
    // The payload of a database file if its header names `fingerprint` and its SHA-256 matches.
    static std::optional<std::string> decode(std::string_view bytes, std::string_view fingerprint, std::string& problem);

private:
    bool ensurePrivateDir(std::string& problem) const;
    std::filesystem::path dir_;
};

// The database shipped with the package (compiled when the package was built), read-only: used when
// it belongs to root or to us, neither it nor its folder can be written by others, and it decodes
// for `fingerprint`.
std::optional<std::string> loadShippedDatabase(const std::filesystem::path& file, std::string_view fingerprint,
                                               std::string& problem);

}  // namespace fl::detect
