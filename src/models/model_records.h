#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/bytes.h"

namespace fl {

// One channel's entry of the model store's manifest.
struct ModelManifest {
    std::string version;
    std::string downloadURL;
    Bytes signature;  // raw Ed25519 signature of the whole archive
    std::string sha256;
    std::string minAppVersion;  // may be empty
    // The channel this entry was read for.
    std::string channel{};
    // Ed25519 signature of modelManifestSigningText(channel, version, sha256, minAppVersion);
    // empty when the store did not sign the entry.
    Bytes manifestSignature{};
    friend bool operator==(const ModelManifest&, const ModelManifest&) = default;
};

// model_info.json at the top of the models folder.
struct ModelInfo {
    std::string version;
    std::string channel;
    // Path inside the archive ("models/...") to the lower-case hex SHA-256 of that file.
    std::optional<std::map<std::string, std::string>> files;

    // Nothing when the text is not JSON, or lacks a string "version" or "channel", or has a
    // "files" that is not an object of strings.
    static std::optional<ModelInfo> decode(std::string_view json);
};

// Compares version texts with digit runs taken as numbers ("2.10" is newer than "2.9"):
// negative when a is older, 0 when equal, positive when a is newer.
int compareVersions(std::string_view a, std::string_view b);

// An http or https address with a host; nothing else may be downloaded from.
bool isDownloadableUrl(std::string_view url);

}  // namespace fl
