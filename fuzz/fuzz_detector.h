#pragma once

// One detector per fuzzing process: compiling the catalogue takes a second.

#include "engine/detect/detector_factory.h"

#include <cstdlib>
#include <memory>

namespace fl::fuzz {

inline const detect::SecretDetector& detector() {
    static const std::unique_ptr<detect::SecretDetector> d = [] {
        std::string error;
        auto built = detect::buildDetector(std::nullopt, nullptr, error);
        if (!built) std::abort();
        return built;
    }();
    return *d;
}

// Stops the run with a crash the fuzzer records, naming what broke.
[[noreturn]] inline void broken(const char* what) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
}

}  // namespace fl::fuzz
