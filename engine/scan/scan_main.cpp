// ferrowline-scan [--json] [PATH...]: see scan_command.h.

#include "engine/detect/detector_factory.h"
#include "engine/scan/scan_command.h"

#include <cstdlib>
#include <iostream>

int main(int argc, char** argv) {
    std::ios::sync_with_stdio(false);
    std::optional<std::filesystem::path> cacheDir = fl::detect::defaultCacheDir();
    if (const char* override = std::getenv("FERROW_ENGINE_CACHE_DIR")) {
        cacheDir = *override ? std::optional<std::filesystem::path>(override) : std::nullopt;
    }
    std::string error;
    auto detector = fl::detect::buildDetector(cacheDir, nullptr, error);
    if (!detector) {
        std::cerr << "ferrowline-scan: " << error << '\n';
        return fl::scan::EXIT_ERROR;
    }
    const std::vector<std::string> args(argv + 1, argv + argc);
    return fl::scan::runScan(args, *detector, std::cin, std::cout, std::cerr);
}
