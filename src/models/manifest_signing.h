#pragma once

#include <cctype>
#include <string>
#include <string_view>

namespace fl {

// What the model store signs for one channel's entry, besides the archive itself: the channel,
// the version, the archive's SHA-256 and the application version it needs. An agent that checks
// this signature knows the entry was published as it reads it, so a store or a network in between
// cannot offer an old archive under a new version or another channel's model. The download
// address is left out on purpose: the store may serve the same entry under any public address,
// and the signed digest pins the bytes wherever they come from.
inline std::string modelManifestSigningText(std::string_view channel, std::string_view version,
                                            std::string_view sha256Hex, std::string_view minAppVersion) {
    std::string digest(sha256Hex);
    for (char& c : digest) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string text = "ferrowline-model-manifest-v1\n";
    text += "channel:" + std::string(channel) + "\n";
    text += "version:" + std::string(version) + "\n";
    text += "sha256:" + digest + "\n";
    text += "minAppVersion:" + std::string(minAppVersion) + "\n";
    return text;
}

}  // namespace fl
