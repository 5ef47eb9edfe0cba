/*
 * Stores and fetches small strings in the platform secret store through KeychainStore, as two
 * families addressed by key: value items, whose queries carry the service attribute, and hash
 * items, whose queries carry none, both scoped to an access group fixed at construction. Every
 * operation awaits one or more store calls and writes failures to the local log together with the
 * launch context. read, deleteItem, getHash and saveHash also post their telemetry report, or the
 * clearing of their phase, to the main executor, so that work runs after the operation. Stored
 * text must be strict UTF-8 in both directions: invalid input is refused before any store call,
 * and invalid stored bytes read back as nothing.
 */
#include "backend/keychain_helper.h"

#include "diagnostics/local_logger.h"
#include "diagnostics/telemetry_reporter.h"
#include "ports/bundle_info.h"
#include "ports/process_info.h"

namespace fl {

namespace ks = keychain_status;

namespace {

// Strict UTF-8: no overlongs, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(std::string_view text) {
    // Handles one encoded character per pass: the lead byte gives the count of continuation bytes
    // and their payload bits, and each continuation byte adds six more bits. Example: 0xC3 0xA9
    // gives extra 1 and cp 0x03, then (0x03 << 6) | 0x29 = 0xE9, which is accepted.
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t extra = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            cp = c & 0x07;
        } else {
            // A continuation byte (10xxxxxx) in lead position is rejected here, as is any byte
            // from 0xF8 up.
            return false;
        }
        // The last continuation byte sits at index i + extra, so that index must exist within the
        // text.
        if (i + extra >= text.size()) return false;  // truncated sequence
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto cc = static_cast<unsigned char>(text[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Rejects overlong forms, where a value that fits in fewer bytes is spelled with more; for
        // example 0xC0 0x80 decodes to 0 with extra 1.
        if ((extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000)) return false;
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

std::vector<std::uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

// Absent data and bytes that are not strict UTF-8 both yield nullopt, so callers cannot tell a
// missing item from a corrupt one.
std::optional<std::string> decodeUtf8(const std::optional<std::vector<std::uint8_t>>& data) {
    if (!data) return std::nullopt;
    std::string text(data->begin(), data->end());
    if (!isValidUtf8(text)) return std::nullopt;
    return text;
}

// Used for console and telemetry text; for example, status 5 becomes "OSSTATUS_5".
std::string osStatusText(KeychainStatus status) { return "OSSTATUS_" + std::to_string(status); }

// Every write made here uses the after-first-unlock, this-device-only accessibility and leaves the
// third field empty.
KeychainWrite writeOf(const std::string& value) {
    return KeychainWrite{bytesOf(value), KeychainAccessibility::afterFirstUnlockThisDeviceOnly, std::nullopt};
}

}  // namespace

KeychainHelper::KeychainHelper(KeychainStore& store, BundleInfo& bundle, ProcessInfo& process, LocalLogger& localLog,
                               TelemetryReporter& telemetry, Console& console, Executor& main,
                               RelaunchRequester* relaunch)
    : store_(store),
      localLog_(localLog),
      telemetry_(telemetry),
      console_(console),
      main_(main),
      relaunch_(relaunch),
      accessGroup_(resolveAccessGroup(bundle)),
      launchContext_(describeLaunchContext(process)) {}

// An empty or missing AppIdentifierPrefix falls back to the built-in group. The prefix is
// concatenated as it is, with no separator added.
std::string KeychainHelper::resolveAccessGroup(BundleInfo& bundle) {
    auto prefix = bundle.infoString("AppIdentifierPrefix");
    if (prefix && !prefix->empty()) return *prefix + std::string(SERVICE);
    return std::string(DEFAULT_ACCESS_GROUP);
}

// Built once, in the constructor, and appended to every error line that logFailure writes.
std::string KeychainHelper::describeLaunchContext(ProcessInfo& process) {
    const auto hint = process.environmentValue("XPC_SERVICE_NAME");
    const auto args = process.arguments();
    return "uid:" + std::to_string(process.realUserId()) + " sessionEnvHint:" + hint.value_or("unknown") +
           " args:" + (args.empty() ? std::string("?") : args.front());
}

// The service attribute is what sets value items apart from hash items with the same key;
// hashQuery leaves it empty.
KeychainQuery KeychainHelper::valueQuery(const std::string& key) const {
    return KeychainQuery{key, std::string(SERVICE), accessGroup_, false};
}

KeychainQuery KeychainHelper::hashQuery(const std::string& key) const {
    return KeychainQuery{key, std::nullopt, accessGroup_, false};
}

void KeychainHelper::logError(const std::string& message) { localLog_.log(message, LogLevel::error, "Keyring"); }

void KeychainHelper::logFailure(std::string_view operation, const std::string& key, KeychainStatus status) {
    // Nothing stored under a key yet is the normal state of a first run, not a fault.
    if (status == ks::ITEM_NOT_FOUND) {
        localLog_.log(std::string(operation) + ": nothing stored yet for key '" + key + "'", LogLevel::info, "Keyring");
        return;
    }
    // Any other status is logged as an error, with the store's own description when it has one and
    // with launchContext_.
    const auto description = store_.errorMessage(status);
    logError(std::string(operation) + " FAILED for key '" + key + "' \u2014 status " + std::to_string(status) + " (" +
             description.value_or("no description") + ") \u2014 launchContext[" + launchContext_ + "]");
}

// The posted function runs later on the main executor. For that reason the lambdas passed in
// capture key, phase and status by value, and reach telemetry and the console through references.
void KeychainHelper::followUp(std::function<void()> fn) { main_.post(std::move(fn)); }

// A missing item returns nullopt with no telemetry report, while any other failure posts one. Only
// a successful decode clears the phase.
Task<std::optional<std::string>> KeychainHelper::read(std::string key) {
    auto copy = store_.copyMatching(valueQuery(key));
    const KeychainCopyResult result = co_await std::move(copy);
    const std::string phase = "Keychain_Read_" + key;
    if (result.status != ks::SUCCESS) {
        logFailure("read", key, result.status);
        if (result.status != ks::ITEM_NOT_FOUND) {
            std::string message = "Keyring read failed for key: " + key + ". Status: " + std::to_string(result.status);
            followUp([&telemetry = telemetry_, message, phase] { telemetry.report(message, phase); });
        }
        co_return std::nullopt;
    }
    auto text = decodeUtf8(result.data);
    if (text) followUp([&telemetry = telemetry_, phase] { telemetry.clearPhase(phase); });
    co_return text;
}

Task<KeychainStatus> KeychainHelper::save(std::string key, std::string value) {
    // Invalid UTF-8 is refused before any store call and returns PARAMETER_ERROR.
    if (!isValidUtf8(value)) {
        logError("save('" + key + "') failed to encode value as UTF-8");
        co_return ks::PARAMETER_ERROR;
    }
    const KeychainQuery query = valueQuery(key);
    // An update is tried first, and an add follows only when nothing matched, so the pair acts as
    // an upsert. Example: a first save gets ITEM_NOT_FOUND from the update and SUCCESS from the
    // add.
    auto update = store_.update(query, writeOf(value));
    KeychainStatus status = co_await std::move(update);
    if (status == ks::ITEM_NOT_FOUND) {
        auto add = store_.add(query, writeOf(value));
        status = co_await std::move(add);
    }
    if (status == ks::INVALID_OWNER_EDIT || status == ks::NO_SUCH_ATTRIBUTE) {
        // An item this process may not change in place: replace it.
        auto remove = store_.deleteItem(query);
        // The delete's status is not checked; the add that follows decides the returned status.
        co_await std::move(remove);
        auto add = store_.add(query, writeOf(value));
        status = co_await std::move(add);
    }
    // save posts no telemetry; its status goes back to the caller instead.
    if (status != ks::SUCCESS) logFailure("save", key, status);
    co_return status;
}

Task<void> KeychainHelper::deleteItem(std::string key) {
    auto remove = store_.deleteItem(valueQuery(key));
    const KeychainStatus status = co_await std::move(remove);
    if (status != ks::SUCCESS) logFailure("delete", key, status);
    const std::string phase = "Keychain_Delete_" + key;
    // A missing item counts as deleted here and clears the phase like a success, though logFailure
    // still notes it at info level.
    if (status != ks::SUCCESS && status != ks::ITEM_NOT_FOUND) {
        followUp([&telemetry = telemetry_, &console = console_, key, phase, status] {
            console.print("⚠️ [Keyring] Delete failed for '" + key + "': " + osStatusText(status));
            telemetry.report("DELETE_FAILED_" + osStatusText(status), phase);
        });
    } else {
        followUp([&telemetry = telemetry_, phase] { telemetry.clearPhase(phase); });
    }
}

Task<std::optional<std::string>> KeychainHelper::getHash(std::string key) {
    auto copy = store_.copyMatching(hashQuery(key));
    const KeychainCopyResult result = co_await std::move(copy);
    const std::string phase = "Keychain_GetHash_" + key;
    // The same status handling as deleteItem: success clears the phase, a missing item is only
    // logged at info level, and any other status prints to the console and reports READ_FAILED.
    if (result.status != ks::SUCCESS) logFailure("getHash", key, result.status);
    if (result.status == ks::SUCCESS) {
        followUp([&telemetry = telemetry_, phase] { telemetry.clearPhase(phase); });
    } else if (result.status != ks::ITEM_NOT_FOUND) {
        followUp([&telemetry = telemetry_, &console = console_, key, phase, status = result.status] {
            console.print("❌ [Keyring] Critical read error for " + key + ": " + osStatusText(status));
            telemetry.report("READ_FAILED_" + osStatusText(status), phase);
        });
    }
    // Data that is not UTF-8 still returns nullopt, even though the phase was already cleared.
    co_return result.status == ks::SUCCESS ? decodeUtf8(result.data) : std::nullopt;
}

// The arguments come in the order hash then key, the reverse of save. There is no delete-and-add
// path here and nothing is returned, so failures show only in the log, the console and telemetry.
Task<void> KeychainHelper::saveHash(std::string hash, std::string key) {
    if (!isValidUtf8(hash)) {
        logError("saveHash('" + key + "') failed to encode hash as UTF-8");
        co_return;
    }
    const KeychainQuery query = hashQuery(key);
    auto update = store_.update(query, writeOf(hash));
    KeychainStatus status = co_await std::move(update);
    if (status == ks::ITEM_NOT_FOUND) {
        auto add = store_.add(query, writeOf(hash));
        status = co_await std::move(add);
    }
    const std::string phase = "Keychain_SaveHash_" + key;
    if (status != ks::SUCCESS) {
        logFailure("saveHash", key, status);
        followUp([&telemetry = telemetry_, &console = console_, key, phase, status] {
            console.print("❌ [Keyring] Failed to save hash for " + key + ": " + osStatusText(status));
            telemetry.report("SAVE_FAILED_" + osStatusText(status), phase);
        });
    } else {
        followUp([&telemetry = telemetry_, phase] { telemetry.clearPhase(phase); });
    }
    // The relaunch is requested only when a requester has been set, since it may be null, and only
    // after the failure has been logged and reported.
    if (status == ks::AUTHORIZATION_CANCELLED && relaunch_) {
        relaunch_->requestRelaunch("saveHash('" + key + "') hit -60006");
    }
}

}  // namespace fl
