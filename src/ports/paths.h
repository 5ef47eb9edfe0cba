#pragma once

#include <filesystem>

namespace fl {

// The user's folders. Callers create what they need below them.
class Paths {
public:
    virtual ~Paths() = default;

    virtual std::filesystem::path homeDirectory() = 0;
    // The per-user folder applications keep their data in (this application uses a
    // "Ferrowline" folder inside it).
    virtual std::filesystem::path applicationSupportDirectory() = 0;
    virtual std::filesystem::path temporaryDirectory() = 0;

    std::filesystem::path appDataDirectory() { return applicationSupportDirectory() / "Ferrowline"; }
};

}  // namespace fl
