#include "engine/scan/text_decoder.h"

namespace fl::scan {
namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;

// Length of the valid UTF-8 sequence at the front of `s`; 0 if invalid; -1 if `s` ends inside one
// that is valid so far.
int sequenceLength(std::string_view s) {
    const auto c = static_cast<unsigned char>(s[0]);
    if (c < 0x80) return 1;
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        if (k >= s.size()) return -1;
        const auto b = static_cast<unsigned char>(s[k]);
        if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return 0;
    }
    return static_cast<int>(need + 1);
}

}  // namespace

void appendUtf8(char32_t cp, std::string& out) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

void TextDecoder::push(std::string_view bytes, std::string& out) {
    if (encoding_ == Encoding::unknown) {
        pending_.append(bytes);
        if (pending_.size() < 3) return;
        std::string head = std::move(pending_);
        pending_.clear();
        if (head.compare(0, 3, "\xEF\xBB\xBF") == 0) {
            encoding_ = Encoding::utf8;
            head.erase(0, 3);
        } else if (head.compare(0, 2, "\xFF\xFE") == 0) {
            encoding_ = Encoding::utf16le;
            head.erase(0, 2);
        } else if (head.compare(0, 2, "\xFE\xFF") == 0) {
            encoding_ = Encoding::utf16be;
            head.erase(0, 2);
        } else {
            encoding_ = Encoding::utf8;
        }
        push(head, out);
        return;
    }
    if (encoding_ == Encoding::utf8) {
        decodeUtf8(bytes, false, out);
    } else {
        decodeUtf16(bytes, false, out);
    }
}

void TextDecoder::finish(std::string& out) {
    if (encoding_ == Encoding::unknown) {
        // Under three bytes: a UTF-16 mark needs two, then at least one more byte to mean anything.
        std::string head = std::move(pending_);
        pending_.clear();
        encoding_ = Encoding::utf8;
        if (head.compare(0, 2, "\xFF\xFE") == 0 || head.compare(0, 2, "\xFE\xFF") == 0) {
            encoding_ = head[0] == '\xFF' ? Encoding::utf16le : Encoding::utf16be;
            head.erase(0, 2);
        }
        if (encoding_ == Encoding::utf8) {
            decodeUtf8(head, true, out);
        } else {
            decodeUtf16(head, true, out);
        }
        return;
    }
    if (encoding_ == Encoding::utf8) {
        decodeUtf8({}, true, out);
    } else {
        decodeUtf16({}, true, out);
    }
}

void TextDecoder::decodeUtf8(std::string_view bytes, bool final, std::string& out) {
    std::string joined;
    if (!pending_.empty()) {
        joined = std::move(pending_);
        pending_.clear();
        joined.append(bytes);
        bytes = joined;
    }
    out.reserve(out.size() + bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const char c = bytes[i];
        if (c == '\0') {
            out += ' ';
            ++i;
            continue;
        }
        const int length = sequenceLength(bytes.substr(i));
        if (length > 0) {
            out.append(bytes.data() + i, static_cast<std::size_t>(length));
            i += static_cast<std::size_t>(length);
        } else if (length < 0 && !final) {
            pending_.assign(bytes.substr(i));
            return;
        } else {
            appendUtf8(REPLACEMENT, out);
            ++i;
        }
    }
}

void TextDecoder::emitUnit(std::uint16_t unit, std::string& out) {
    if (highSurrogate_ != 0) {
        if (unit >= 0xDC00 && unit <= 0xDFFF) {
            appendUtf8(0x10000 + ((char32_t(highSurrogate_) - 0xD800) << 10) + (char32_t(unit) - 0xDC00), out);
            highSurrogate_ = 0;
            return;
        }
        appendUtf8(REPLACEMENT, out);
        highSurrogate_ = 0;
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
        highSurrogate_ = unit;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
        appendUtf8(REPLACEMENT, out);
    } else {
        appendUtf8(unit == 0 ? U' ' : char32_t(unit), out);
    }
}

void TextDecoder::decodeUtf16(std::string_view bytes, bool final, std::string& out) {
    std::string joined;
    if (!pending_.empty()) {
        joined = std::move(pending_);
        pending_.clear();
        joined.append(bytes);
        bytes = joined;
    }
    const bool little = encoding_ == Encoding::utf16le;
    std::size_t i = 0;
    for (; i + 1 < bytes.size(); i += 2) {
        const auto a = static_cast<unsigned char>(bytes[i]);
        const auto b = static_cast<unsigned char>(bytes[i + 1]);
        emitUnit(static_cast<std::uint16_t>(little ? (b << 8 | a) : (a << 8 | b)), out);
    }
    if (i < bytes.size()) pending_.assign(bytes.substr(i));
    if (final) {
        if (!pending_.empty() || highSurrogate_ != 0) appendUtf8(REPLACEMENT, out);
        pending_.clear();
        highSurrogate_ = 0;
    }
}

}  // namespace fl::scan
