#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace fl {

// The user's choice in a violation prompt. The first two kinds carry the one-time link.
struct UserAction {
    enum class Kind {
        sendSecureLink,
        sendSecureLinkAndRedact,
        redact,
        ignore,
        secureShare,
        redactAndSecureShare,
        terminalSecure,
        close,
    };

    Kind kind = Kind::close;
    std::string link;  // only for sendSecureLink and sendSecureLinkAndRedact

    static UserAction sendSecureLink(std::string link) { return {Kind::sendSecureLink, std::move(link)}; }
    static UserAction sendSecureLinkAndRedact(std::string link) {
        return {Kind::sendSecureLinkAndRedact, std::move(link)};
    }
    static UserAction redact() { return {Kind::redact, {}}; }
    static UserAction ignore() { return {Kind::ignore, {}}; }
    static UserAction secureShare() { return {Kind::secureShare, {}}; }
    static UserAction redactAndSecureShare() { return {Kind::redactAndSecureShare, {}}; }
    static UserAction terminalSecure() { return {Kind::terminalSecure, {}}; }
    static UserAction close() { return {Kind::close, {}}; }

    friend bool operator==(const UserAction&, const UserAction&) = default;
};

// The case name, e.g. "sendSecureLink".
std::string_view caseName(UserAction::Kind kind);

// Which secure options the warning page offers for the detected secret.
enum class DetectedSecretPhase { singleSecretOnly, singleSecretInText, multipleSecretsInText, exportInTerminal };

// The prompt's page. The third case is never opened (its name is kept as the system spells it).
enum class Phase { prompt, secretShare, copiableReplaceement };

}  // namespace fl
