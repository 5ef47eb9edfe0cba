#pragma once

// Turns a file's bytes into UTF-8 text the detector can scan, chunk by chunk: UTF-16 with its byte
// order mark is decoded, a UTF-8 mark is dropped, bytes that are not UTF-8 become U+FFFD and NUL
// bytes become spaces, so text around them is still scanned.

#include <cstdint>
#include <string>
#include <string_view>

namespace fl::scan {

class TextDecoder {
public:
    enum class Encoding { unknown, utf8, utf16le, utf16be };

    // Appends the text of `bytes` to `out`; a character cut at the chunk's end waits for the next.
    void push(std::string_view bytes, std::string& out);
    // End of input: whatever is left over becomes U+FFFD.
    void finish(std::string& out);

    Encoding encoding() const { return encoding_; }

private:
    void decodeUtf8(std::string_view bytes, bool final, std::string& out);
    void decodeUtf16(std::string_view bytes, bool final, std::string& out);
    void emitUnit(std::uint16_t unit, std::string& out);

    Encoding encoding_ = Encoding::unknown;
    std::string pending_;         // bytes not decoded yet (a BOM being read, a cut character)
    std::uint16_t highSurrogate_ = 0;
};

// UTF-8 of one code point.
void appendUtf8(char32_t codePoint, std::string& out);

}  // namespace fl::scan
