#pragma once

#include "models/model_records.h"

#include <optional>
#include <string>
#include <string_view>

namespace fl {

// Reads one channel's entry out of the model store's XML manifest. Only a `Channel` element
// whose `name` is the target opens collection; inside it the texts of `Version`, `DownloadURL`,
// `Signature` (Base64), `SHA256`, `MinAppVersion` and `ManifestSignature` (Base64, optional) are
// kept, trimmed. A later matching channel
// replaces an earlier one; an incomplete one leaves the earlier result in place.
class ManifestParser {
public:
    explicit ManifestParser(std::string targetChannel) : targetChannel_(std::move(targetChannel)) {}

    // False when the text is not well-formed XML (the result is then not to be used).
    bool parse(std::string_view xml);
    const std::optional<ModelManifest>& result() const { return result_; }

    // For the XML parser's callbacks.
    void startElement(std::string_view name, const char** attributes);
    void endElement(std::string_view name);
    void characters(std::string_view text);

private:
    void finishChannel();

    std::string targetChannel_;
    std::optional<ModelManifest> result_;
    bool insideChannel_ = false;
    std::string buffer_;
    std::string version_;
    std::string downloadURL_;
    std::string signatureB64_;
    std::string sha256_;
    std::string minAppVersion_;
    std::string manifestSignatureB64_;
};

}  // namespace fl
