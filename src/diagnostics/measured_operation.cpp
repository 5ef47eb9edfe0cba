/*
 * Text helpers for `measured`: a failure message that states the elapsed seconds, and a readable
 * description of a captured exception.
 */
#include "diagnostics/measured_operation.h"

#include "runtime/time_format.h"

namespace fl {

std::string timedFailureMessage(double elapsedSeconds, std::string_view description) {
    std::string message = "Failed after " + formatFixed3(elapsedSeconds) + "s. Error: ";
    message += description;
    return message;
}

std::string describeError(const std::exception_ptr& error) {
    // A null pointer reads as "no error".
    if (!error) return "no error";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        // Exceptions outside the std::exception hierarchy carry no text.
        return "unknown error";
    }
}

}  // namespace fl
