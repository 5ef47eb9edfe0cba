#include "engine/detect/detector_factory.h"

#include "engine/detect/catalogue.h"
#include "engine/detect/database_cache.h"

#include <cstdlib>

namespace fl::detect {

std::unique_ptr<SecretDetector> buildDetector(const std::optional<std::filesystem::path>& cacheDir,
                                              CandidateScorer* scorer, std::string& error, BuildReport* report) {
    const auto entries = detectorCatalogue();
    BuildReport local;
    BuildReport& r = report ? *report : local;
    std::unique_ptr<PatternDatabase> database;
    std::string fingerprint;
    if (cacheDir) {
        fingerprint = PatternDatabase::fingerprint(entries);
        DatabaseCache cache(*cacheDir);
        if (auto bytes = cache.load(fingerprint, r.cacheProblem)) {
            database = PatternDatabase::deserialize(*bytes, entries, r.cacheProblem);
            r.fromCache = database != nullptr;
        }
    }
    if (!database) {
        database = PatternDatabase::compile(entries, error);
        if (!database) return nullptr;
        if (cacheDir) {
            std::string problem;
            if (!DatabaseCache(*cacheDir).store(fingerprint, database->serialize(), problem)) r.cacheProblem = problem;
        }
    }
    return std::make_unique<SecretDetector>(std::move(database), entries, scorer);
}

std::optional<std::filesystem::path> defaultCacheDir() {
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg == '/') {
        return std::filesystem::path(xdg) / "Ferrowline" / "engine";
    }
    if (const char* home = std::getenv("HOME"); home && *home == '/') {
        return std::filesystem::path(home) / ".cache" / "Ferrowline" / "engine";
    }
    return std::nullopt;
}

}  // namespace fl::detect
