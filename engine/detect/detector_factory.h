#pragma once

// Builds the detector from the catalogue, through a private on-disk cache of the compiled database
// when one is given (compiling takes about half a second; loading a verified copy a few ms).

#include "engine/detect/secret_detector.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace fl::detect {

struct BuildReport {
    bool fromCache = false;
    bool fromShipped = false;
    std::string cacheProblem;  // why the cache was not used or not written (empty when it was fine)
};

// The user's cache first, then the database shipped with the package (`shipped`), then the
// catalogue compiled (and the cache written). nullptr with `error` set if the catalogue does not compile.
std::unique_ptr<SecretDetector> buildDetector(const std::optional<std::filesystem::path>& cacheDir,
                                              CandidateScorer* scorer, std::string& error,
                                              BuildReport* report = nullptr,
                                              const std::optional<std::filesystem::path>& shipped = std::nullopt);

// Where the package keeps the compiled database, found from this executable's own place: beside the
// engine in the bundle ("Resources/patterns.db"), or under the package's library folder for a
// command in bin/ (installed, or in the build tree). nullopt when there is none.
std::optional<std::filesystem::path> shippedDatabaseFile();

// The engine's cache folder: $XDG_CACHE_HOME/Ferrowline/engine, else ~/.cache/Ferrowline/engine.
std::optional<std::filesystem::path> defaultCacheDir();

}  // namespace fl::detect
