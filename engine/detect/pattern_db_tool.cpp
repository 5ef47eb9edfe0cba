// fl-pattern-db FILE: compiles the catalogue and writes the database file the package ships, so that
// no user's first run has to compile it. Run by the build.

#include "engine/detect/catalogue.h"
#include "engine/detect/database_cache.h"
#include "engine/detect/pattern_database.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: fl-pattern-db FILE\n");
        return 2;
    }
    const auto entries = fl::detect::detectorCatalogue();
    std::string error;
    const auto database = fl::detect::PatternDatabase::compile(entries, error);
    if (!database) {
        std::fprintf(stderr, "fl-pattern-db: %s\n", error.c_str());
        return 1;
    }
    const std::string bytes =
        fl::detect::DatabaseCache::encode(fl::detect::PatternDatabase::fingerprint(entries), database->serialize());
    const std::filesystem::path file(argv[1]);
    const std::filesystem::path tmp = file.string() + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out.flush()) {
            std::fprintf(stderr, "fl-pattern-db: cannot write %s\n", tmp.c_str());
            return 1;
        }
    }
    std::error_code ec;
    std::filesystem::permissions(tmp, std::filesystem::perms(0644), ec);
    std::filesystem::rename(tmp, file, ec);
    if (ec) {
        std::fprintf(stderr, "fl-pattern-db: cannot write %s: %s\n", file.c_str(), ec.message().c_str());
        return 1;
    }
    return 0;
}
