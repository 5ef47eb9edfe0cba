#pragma once

#include "ports/keychain_store.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace fl::linux_port {

// Where a failed Secret Service call's error came from.
enum class SecretErrorDomain { none, dbus, io, secret, other };

// The keychain status for a Secret Service failure. A missing or unreachable service, a call
// cancelled by our own time-out, and a locked collection all mean "not available now".
KeychainStatus keychainStatusForError(SecretErrorDomain domain, int code, std::string_view dbusErrorName);

// The port's words for the statuses it returns.
std::optional<std::string> keychainStatusMessage(KeychainStatus status);

}  // namespace fl::linux_port
