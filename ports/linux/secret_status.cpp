/*
 * Maps GIO, libsecret and D-Bus error domains and codes to keychain statuses, and gives a fixed
 * message for each status it can return.
 */
#include "secret_status.h"

namespace fl::linux_port {

namespace {
// GIO's G_IO_ERROR codes and libsecret's SECRET_ERROR codes used here.
constexpr int IO_CANCELLED = 19;
constexpr int IO_TIMED_OUT = 24;
constexpr int IO_DBUS_ERROR = 36;
constexpr int SECRET_PROTOCOL = 1;
constexpr int SECRET_IS_LOCKED = 2;
constexpr int SECRET_NO_SUCH_OBJECT = 3;
constexpr int SECRET_ALREADY_EXISTS = 4;
}  // namespace

KeychainStatus keychainStatusForError(SecretErrorDomain domain, int code, std::string_view dbusErrorName) {
    using namespace keychain_status;
    switch (domain) {
        case SecretErrorDomain::none: return SUCCESS;
        case SecretErrorDomain::secret:
            switch (code) {
                case SECRET_IS_LOCKED: return INTERACTION_NOT_ALLOWED;
                case SECRET_NO_SUCH_OBJECT: return ITEM_NOT_FOUND;
                case SECRET_ALREADY_EXISTS: return DUPLICATE_ITEM;
                // A protocol error gets the same result as any unlisted libsecret code.
                case SECRET_PROTOCOL: return NOT_AVAILABLE;
                default: return NOT_AVAILABLE;
            }
        case SecretErrorDomain::io:
            if (code == IO_CANCELLED || code == IO_TIMED_OUT) return NOT_AVAILABLE;
            // A Secret Service IsLocked error can arrive wrapped in GIO's D-Bus error code, so the
            // remote error name is checked as well.
            if (code == IO_DBUS_ERROR && dbusErrorName == "org.freedesktop.Secret.Error.IsLocked")
                return INTERACTION_NOT_ALLOWED;
            return NOT_AVAILABLE;
        case SecretErrorDomain::dbus:
            if (dbusErrorName == "org.freedesktop.DBus.Error.AccessDenied") return AUTH_FAILED;
            // ServiceUnknown, NameHasNoOwner, NoReply, Disconnected, Timeout...: no usable service.
            return NOT_AVAILABLE;
        case SecretErrorDomain::other: return NOT_AVAILABLE;
    }
    // Reached only for a domain value outside the enumerators.
    return NOT_AVAILABLE;
}

std::optional<std::string> keychainStatusMessage(KeychainStatus status) {
    using namespace keychain_status;
    switch (status) {
        case SUCCESS: return "No error.";
        case PARAMETER_ERROR: return "One or more parameters passed to a function were not valid.";
        case NOT_AVAILABLE: return "No Secret Service is available, or it did not answer in time.";
        case AUTH_FAILED: return "The Secret Service refused access.";
        case DUPLICATE_ITEM: return "The specified item already exists in the keychain.";
        case ITEM_NOT_FOUND: return "The specified item could not be found in the keychain.";
        case INTERACTION_NOT_ALLOWED: return "The keyring is locked and cannot be unlocked without the user.";
        // Statuses this port never returns have no message here, so the caller gets nullopt.
        default: return std::nullopt;
    }
}

}  // namespace fl::linux_port
