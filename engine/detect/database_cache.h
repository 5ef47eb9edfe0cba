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

private:
    bool ensurePrivateDir(std::string& problem) const;
    std::filesystem::path dir_;
};

}  // namespace fl::detect
