/*
 * Gives each user action kind its enumerator's spelling.
 */
#include "decision/user_action.h"

namespace fl {

std::string_view caseName(UserAction::Kind kind) {
    switch (kind) {
        case UserAction::Kind::sendSecureLink: return "sendSecureLink";
        case UserAction::Kind::sendSecureLinkAndRedact: return "sendSecureLinkAndRedact";
        case UserAction::Kind::redact: return "redact";
        case UserAction::Kind::ignore: return "ignore";
        case UserAction::Kind::secureShare: return "secureShare";
        case UserAction::Kind::redactAndSecureShare: return "redactAndSecureShare";
        case UserAction::Kind::terminalSecure: return "terminalSecure";
        case UserAction::Kind::close: return "close";
    }
    // This line is reached only by a value outside the enumerators, which is reported as "close".
    return "close";
}

}  // namespace fl
