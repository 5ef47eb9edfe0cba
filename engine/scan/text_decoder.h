#pragma once

// Turns a file's bytes into UTF-8 text the detector can scan, chunk by chunk: UTF-16 with its byte
// order mark is decoded when the rest reads as UTF-16 text, a UTF-8 mark is dropped, bytes that are
// not UTF-8 become U+FFFD and NUL bytes become spaces, so text around them is still scanned. It also
// counts NUL and control characters, which tell text from binary data.

#include <cstdint>
#include <string>
#include <string_view>

namespace fl::scan {

class TextDecoder {
public:
    enum class Encoding { unknown, utf8, utf16le, utf16be };

    // What went through so far, in code units of the input's encoding (bytes or UTF-16 units).
    struct Stats {
        std::uint64_t units = 0;
        std::uint64_t nul = 0;
        std::uint64_t control = 0;  // C0 controls other than tab, line ends, form feed, backspace, escape; DEL
    };

    // Appends the text of `bytes` to `out`; a character cut at the chunk's end waits for the next.
    void push(std::string_view bytes, std::string& out);
    // End of input: whatever is left over becomes U+FFFD.
    void finish(std::string& out);

    Encoding encoding() const { return encoding_; }
    const Stats& stats() const { return stats_; }

    // A UTF-16 mark is trusted only once this much of what follows it has read as UTF-16 text (or the
    // input ended sooner): the bytes are held until then.
    static constexpr std::size_t UTF16_PROBE_BYTES = 16u << 20;

private:
    void decodeUtf8(std::string_view bytes, bool final, std::string& out);
    void decodeUtf16(std::string_view bytes, bool final, std::string& out);
    void emitUnit(std::uint16_t unit, std::string& out);
    void probeUtf16(std::string& out, bool final);

    Encoding encoding_ = Encoding::unknown;
    std::string pending_;         // bytes not decoded yet (a BOM being read, a cut character)
    std::uint16_t highSurrogate_ = 0;
    // A UTF-16 mark not trusted yet: the raw bytes, mark included, and how far they were checked.
    bool probing_ = false;
    std::string held_;
    std::size_t heldChecked_ = 0;
    bool heldHigh_ = false;
    bool heldAscii_ = false;
    Stats stats_;
};

// UTF-8 of one code point.
void appendUtf8(char32_t codePoint, std::string& out);

// Binary data as `grep -I` tells it: a NUL, or control characters in more than a small share.
bool looksBinary(const TextDecoder::Stats& stats);

}  // namespace fl::scan
