// ferrowline-scan [--json] [PATH...]: see scan_command.h.

#include "engine/detect/detector_factory.h"
#include "engine/model/model_scorer.h"
#include "engine/scan/scan_command.h"

#include <cstdlib>
#include <iostream>

int main(int argc, char** argv) {
    std::ios::sync_with_stdio(false);
    std::optional<std::filesystem::path> cacheDir = fl::detect::defaultCacheDir();
    // A set FERROW_ENGINE_CACHE_DIR replaces the default cache directory, and a set but empty
    // value means no cache directory at all.
    if (const char* override = std::getenv("FERROW_ENGINE_CACHE_DIR")) {
        cacheDir = *override ? std::optional<std::filesystem::path>(override) : std::nullopt;
    }
    // The user's contextual classifier when one is installed; a refused one is a warning, not an
    // error of the scan.
    std::unique_ptr<fl::model::ModelScorer> scorer;
    if (const auto modelsDir = fl::model::modelsDirectory()) {
        auto load = fl::model::loadSecretModel(*modelsDir);
        // A model that is simply not installed stays silent; only one that exists but fails to
        // load is reported, and the scan goes on with a null scorer.
        if (!load.scorer && !load.absent) {
            std::cerr << "ferrowline-scan: model refused: " << load.problem << "; scanning on patterns alone\n";
        }
        scorer = std::move(load.scorer);
    }
    std::string error;
    // The detector gets a raw pointer to the scorer, so `scorer` is declared before `detector` and
    // is destroyed after it.
    auto detector = fl::detect::buildDetector(cacheDir, scorer.get(), error, nullptr, fl::detect::shippedDatabaseFile());
    if (!detector) {
        std::cerr << "ferrowline-scan: " << error << '\n';
        return fl::scan::EXIT_ERROR;
    }
    // The program name is skipped, as runScan expects.
    const std::vector<std::string> args(argv + 1, argv + argc);
    return fl::scan::runScan(args, *detector, std::cin, std::cout, std::cerr);
}
