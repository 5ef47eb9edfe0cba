/*
 * Names each APIError case, for example "APIError.unauthorized". A value outside the enum falls
 * back to plain "APIError".
 */
#include "backend/api_error.h"

namespace fl {

namespace {
const char* describe(APIError::Case c) {
    switch (c) {
        case APIError::unauthorized: return "APIError.unauthorized";
        case APIError::badResponse: return "APIError.badResponse";
    }
    return "APIError";
}
}  // namespace

APIError::APIError(Case c) : std::runtime_error(describe(c)), case_(c) {}

}  // namespace fl
