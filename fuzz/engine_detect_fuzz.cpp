// Detection on arbitrary text: every span lies inside the text on character boundaries, findings
// are ordered and apart, and the engine's answer is valid JSON whose strings are valid UTF-8.

#include "engine/detect/text_offsets.h"
#include "engine/server/detect_service.h"
#include "fuzz_detector.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

namespace {

bool boundary(std::string_view text, std::size_t pos) {
    return pos == text.size() || (static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // The engine refuses text that is not UTF-8; the scan command decodes first. Both hand over
    // valid UTF-8 only.
    if (!fl::detect::isValidUtf8(text)) return 0;
    const auto findings = fl::fuzz::detector().detect(text);
    std::size_t previousEnd = 0;
    for (const auto& f : findings) {
        if (f.start > f.end || f.end > text.size()) fl::fuzz::broken("span outside the text");
        if (f.start < previousEnd) fl::fuzz::broken("findings overlap or are out of order");
        if (!boundary(text, f.start) || !boundary(text, f.end)) fl::fuzz::broken("span cuts a character");
        previousEnd = f.end;
    }
    const std::string rendered = fl::engine::DetectService::renderFindings(text, findings);
    if (!fl::detect::isValidUtf8(rendered)) fl::fuzz::broken("answer is not UTF-8");
    const auto json = nlohmann::json::parse(rendered, nullptr, false);
    if (json.is_discarded() || json["entities"].size() != findings.size()) fl::fuzz::broken("answer is not the findings' JSON");
    return 0;
}
