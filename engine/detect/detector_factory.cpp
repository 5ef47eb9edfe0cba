/*
 * Builds the secret detector by taking the compiled pattern database from the first source that
 * yields one: the user's cache, keyed by the catalogue's fingerprint, then the shipped file, then
 * a fresh compile that is written back to the cache. One fingerprint serves all three steps. The
 * other two functions find the shipped file beside the running executable and pick a cache folder
 * from the environment.
 */
#include "engine/detect/detector_factory.h"

#include "engine/detect/catalogue.h"
#include "engine/detect/database_cache.h"

#include <cstdlib>

namespace fl::detect {

std::unique_ptr<SecretDetector> buildDetector(const std::optional<std::filesystem::path>& cacheDir,
                                              CandidateScorer* scorer, std::string& error, BuildReport* report,
                                              const std::optional<std::filesystem::path>& shipped) {
    const auto entries = detectorCatalogue();
    BuildReport local;
    // With a null `report`, writes go to `local` and are dropped.
    BuildReport& r = report ? *report : local;
    std::unique_ptr<PatternDatabase> database;
    std::string fingerprint;
    if (cacheDir) {
        fingerprint = PatternDatabase::fingerprint(entries);
        DatabaseCache cache(*cacheDir);
        // A failed load or a rejected copy both leave their reason in `cacheProblem` and
        // `fromCache` false.
        if (auto bytes = cache.load(fingerprint, r.cacheProblem)) {
            database = PatternDatabase::deserialize(*bytes, entries, r.cacheProblem);
            r.fromCache = database != nullptr;
        }
    }
    if (!database && shipped) {
        // Computed here only when no cache directory was given.
        if (fingerprint.empty()) fingerprint = PatternDatabase::fingerprint(entries);
        // Problems with the shipped copy are kept locally and never reported.
        std::string problem;
        if (auto bytes = loadShippedDatabase(*shipped, fingerprint, problem)) {
            database = PatternDatabase::deserialize(*bytes, entries, problem);
            r.fromShipped = database != nullptr;
        }
    }
    if (!database) {
        database = PatternDatabase::compile(entries, error);
        if (!database) return nullptr;
        if (cacheDir) {
            std::string problem;
            // A failed write does not fail the build; it is only recorded.
            if (!DatabaseCache(*cacheDir).store(fingerprint, database->serialize(), problem)) r.cacheProblem = problem;
        }
    }
    return std::make_unique<SecretDetector>(std::move(database), entries, scorer);
}

std::optional<std::filesystem::path> shippedDatabaseFile() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    const auto dir = exe.parent_path();
    // Tried in order; the first regular file wins.
    for (const char* relative : {"../patterns.db", "../lib/ferrowline/Resources/patterns.db", "../Ferrowline/Resources/patterns.db"}) {
        const auto file = (dir / relative).lexically_normal();
        if (std::filesystem::is_regular_file(file, ec)) return file;
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> defaultCacheDir() {
    // Only absolute paths count; an empty or relative value falls back to HOME.
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg == '/') {
        return std::filesystem::path(xdg) / "Ferrowline" / "engine";
    }
    if (const char* home = std::getenv("HOME"); home && *home == '/') {
        return std::filesystem::path(home) / ".cache" / "Ferrowline" / "engine";
    }
    return std::nullopt;
}

}  // namespace fl::detect
