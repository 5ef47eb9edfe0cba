#pragma once

// ferrowline-scan: the detection library over files, folders or standard input.

#include "engine/detect/secret_detector.h"

#include <iosfwd>
#include <string>
#include <vector>

namespace fl::scan {

inline constexpr int EXIT_CLEAN = 0;
inline constexpr int EXIT_FOUND = 1;
inline constexpr int EXIT_ERROR = 2;

// The secret with everything but a short, non-secret-bearing prefix replaced: passwords show nothing,
// tokens keep at most their first four characters (usually the format's prefix).
std::string maskSecret(std::string_view secret, detect::Label label);

// Runs the command. `args` excludes the program name; `in` is read when no path is given or for "-".
int runScan(const std::vector<std::string>& args, const detect::SecretDetector& detector, std::istream& in,
            std::ostream& out, std::ostream& err);

}  // namespace fl::scan
