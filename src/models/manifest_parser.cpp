/*
 * Drives expat over the manifest text and turns its start, end and text callbacks into the
 * parser's collection state. A `Channel` start whose `name` matches resets every kept field. Text
 * accumulates in `buffer_` only while inside that channel, and each closing child element stores
 * its trimmed text. The closing `Channel` hands the fields to `finishChannel`, which replaces
 * `result_` only when the entry passes its checks, so an incomplete later channel leaves an
 * earlier result untouched.
 */
#include "models/manifest_parser.h"

#include <expat.h>

#include <cstring>
#include <memory>

namespace fl {

namespace {

// Strips spaces, tabs, CR and LF from both ends; an empty or all-blank view gives "". For example
// "\n  1.2.0 \n" becomes "1.2.0".
std::string trimmed(std::string_view s) {
    const char* blanks = " \t\r\n";
    const auto first = s.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(blanks);
    return std::string(s.substr(first, last - first + 1));
}

// Expat calls these with the user data set in `parse`, so each one forwards to the parser's
// member. Expat may split one element's text over several `onText` calls, which is why
// `characters` appends rather than assigns.
extern "C" void onStart(void* user, const XML_Char* name, const XML_Char** attributes) {
    static_cast<ManifestParser*>(user)->startElement(name, attributes);
}
extern "C" void onEnd(void* user, const XML_Char* name) { static_cast<ManifestParser*>(user)->endElement(name); }
extern "C" void onText(void* user, const XML_Char* text, int length) {
    static_cast<ManifestParser*>(user)->characters(std::string_view(text, static_cast<std::size_t>(length)));
}

}  // namespace

// The parser is owned by a unique_ptr with `XML_ParserFree` as deleter, so it is freed on every
// return path, including the early false on a parse error.
bool ManifestParser::parse(std::string_view xml) {
    std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)> parser(XML_ParserCreate(nullptr),
                                                                                          &XML_ParserFree);
    if (!parser) return false;
    XML_SetUserData(parser.get(), this);
    XML_SetElementHandler(parser.get(), &onStart, &onEnd);
    XML_SetCharacterDataHandler(parser.get(), &onText);
    // Fed in slices: expat takes an int length.
    constexpr std::size_t SLICE = 1 << 20;
    // A do-while, so an empty input still makes one final call and expat reports it as having no
    // element. Traced for a 3 MiB text: three 1 MiB slices, and only the third is marked final,
    // because only then does n equal the remaining size.
    do {
        const std::size_t n = std::min(SLICE, xml.size());
        const bool last = n == xml.size();
        if (XML_Parse(parser.get(), xml.data(), static_cast<int>(n), last ? XML_TRUE : XML_FALSE) != XML_STATUS_OK)
            return false;
        xml.remove_prefix(n);
    } while (!xml.empty());
    return true;
}

// The buffer is cleared at every element start, so text before a nested element does not run into
// that element's value.
void ManifestParser::startElement(std::string_view name, const char** attributes) {
    buffer_.clear();
    if (name != "Channel" || !attributes || !attributes[0]) return;
    // Attributes come as name/value pairs ending at a null name. A matching `name` clears every
    // collected field, so nothing from an earlier matching channel carries into this one.
    for (const char** a = attributes; a[0] && a[1]; a += 2) {
        if (std::strcmp(a[0], "name") == 0 && targetChannel_ == a[1]) {
            insideChannel_ = true;
            version_.clear();
            downloadURL_.clear();
            signatureB64_.clear();
            sha256_.clear();
            minAppVersion_.clear();
            manifestSignatureB64_.clear();
        }
    }
}

void ManifestParser::characters(std::string_view text) {
    if (insideChannel_) buffer_.append(text);
}

// Each element closing inside the channel takes the trimmed buffer, and unknown names drop it. The
// buffer is cleared afterwards, so the next element starts empty. At `Channel`'s own end, its
// stray text is discarded and the entry is judged.
void ManifestParser::endElement(std::string_view name) {
    if (!insideChannel_) return;
    std::string value = trimmed(buffer_);
    if (name == "Version") {
        version_ = std::move(value);
    } else if (name == "DownloadURL") {
        downloadURL_ = std::move(value);
    } else if (name == "Signature") {
        signatureB64_ = std::move(value);
    } else if (name == "SHA256") {
        sha256_ = std::move(value);
    } else if (name == "MinAppVersion") {
        minAppVersion_ = std::move(value);
    } else if (name == "ManifestSignature") {
        manifestSignatureB64_ = std::move(value);
    }
    buffer_.clear();
    if (name == "Channel") {
        insideChannel_ = false;
        finishChannel();
    }
}

// An entry without a URL accepted by `isDownloadableUrl`, a version, a digest or a decodable
// `Signature` is dropped silently, keeping any earlier `result_`.
void ManifestParser::finishChannel() {
    if (!isDownloadableUrl(downloadURL_) || version_.empty() || sha256_.empty()) return;
    auto signature = base64DecodeLenient(signatureB64_);
    if (!signature) return;
    // A manifest signature that is there must be whole: damaged, the entry counts as signed
    // wrongly, which the checker refuses, never as unsigned.
    Bytes manifestSignature;
    // Only the manifest signature uses the strict decoder; `Signature` above goes through the
    // lenient one.
    if (!manifestSignatureB64_.empty()) {
        auto decoded = base64Decode(manifestSignatureB64_);
        manifestSignature = decoded ? std::move(*decoded) : Bytes{0};
    }
    // The strings are copied, not moved, from the members. They stay set until the next matching
    // `Channel` start clears them.
    result_ = ModelManifest{version_,      downloadURL_, std::move(*signature), sha256_, minAppVersion_, targetChannel_,
                            std::move(manifestSignature)};
}

}  // namespace fl
