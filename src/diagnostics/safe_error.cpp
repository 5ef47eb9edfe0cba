/*
 * Builds SafeError values with fixed texts; the same description goes to runtime_error, so
 * `what()` matches `description()`.
 */
#include "diagnostics/safe_error.h"

namespace fl {

SafeError::SafeError(Kind kind, std::string description, int statusCode)
    : std::runtime_error(description), kind_(kind), description_(std::move(description)), statusCode_(statusCode) {}

SafeError SafeError::network(int statusCode) {
    // Example: `network(503)` gives "HTTP_ERR_503" with status 503; the other kinds keep status 0.
    return SafeError(Kind::network, "HTTP_ERR_" + std::to_string(statusCode), statusCode);
}

// The caller's text follows one space, e.g. "REQ_TIMEOUT " + what.
SafeError SafeError::timeout(std::string what) { return SafeError(Kind::timeout, "REQ_TIMEOUT " + what); }

SafeError SafeError::malformedData() { return SafeError(Kind::malformedData, "DATA_MALFORMED"); }

SafeError SafeError::unknown() { return SafeError(Kind::unknown, "INTERNAL_FAILURE"); }

}  // namespace fl
