#include "engine/scan/text_decoder.h"

#include <cstring>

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

// Controls that plain text carries: tab, line feed, vertical tab, form feed, carriage return,
// backspace and escape (terminal colours).
bool isTextControl(std::uint32_t c) { return c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == '\b' || c == 0x1B; }

// Eight bytes of printable ASCII (no byte >= 0x80, below 0x20, or DEL).
bool printableAscii8(const unsigned char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    constexpr std::uint64_t HIGH = 0x8080808080808080ull;
    if (w & HIGH) return false;
    if ((w - 0x2020202020202020ull) & ~w & HIGH) return false;
    const std::uint64_t del = w ^ 0x7F7F7F7F7F7F7F7Full;
    return ((del - 0x0101010101010101ull) & ~del & HIGH) == 0;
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

bool looksBinary(const TextDecoder::Stats& stats) {
    // One control character in twenty is far beyond text (even with terminal escapes and form
    // feeds, which are not counted) and far below random bytes (about one in ten).
    return stats.nul > 0 || stats.control * 20 > stats.units;
}

void TextDecoder::push(std::string_view bytes, std::string& out) {
    if (probing_) {
        held_.append(bytes);
        probeUtf16(out, false);
        return;
    }
    if (encoding_ == Encoding::unknown) {
        pending_.append(bytes);
        if (pending_.size() < 3) return;
        std::string head = std::move(pending_);
        pending_.clear();
        if (head.compare(0, 3, "\xEF\xBB\xBF") == 0) {
            encoding_ = Encoding::utf8;
            head.erase(0, 3);
        } else if (head.compare(0, 2, "\xFF\xFE") == 0 || head.compare(0, 2, "\xFE\xFF") == 0) {
            encoding_ = head[0] == '\xFF' ? Encoding::utf16le : Encoding::utf16be;
            probing_ = true;
            held_ = std::move(head);
            heldChecked_ = 2;
            probeUtf16(out, false);
            return;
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
        // Under three bytes: a UTF-16 mark needs two, then at least one more byte to mean anything,
        // and one odd byte after it is no UTF-16.
        std::string head = std::move(pending_);
        pending_.clear();
        encoding_ = Encoding::utf8;
        if (head.size() == 2 && (head == "\xFF\xFE" || head == "\xFE\xFF")) head.clear();
        decodeUtf8(head, true, out);
        return;
    }
    if (probing_) probeUtf16(out, true);
    if (encoding_ == Encoding::utf8) {
        decodeUtf8({}, true, out);
    } else {
        decodeUtf16({}, true, out);
    }
}

// The mark is trusted when what follows is well-formed UTF-16 (whole units, surrogates in pairs)
// that holds some ASCII, as any text with a line end, a space or a digit does: ASCII bytes read as
// UTF-16 make only characters far above it. Otherwise the bytes, mark included, are read as UTF-8.
void TextDecoder::probeUtf16(std::string& out, bool final) {
    const bool little = encoding_ == Encoding::utf16le;
    bool wellFormed = true;
    for (; heldChecked_ + 1 < held_.size(); heldChecked_ += 2) {
        const auto a = static_cast<unsigned char>(held_[heldChecked_]);
        const auto b = static_cast<unsigned char>(held_[heldChecked_ + 1]);
        const auto unit = static_cast<std::uint16_t>(little ? (b << 8 | a) : (a << 8 | b));
        const bool high = unit >= 0xD800 && unit <= 0xDBFF;
        const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
        if (heldHigh_ != low) {
            wellFormed = false;
            break;
        }
        heldHigh_ = high;
        if (unit < 0x80) heldAscii_ = true;
    }
    const bool enough = held_.size() >= UTF16_PROBE_BYTES + 2;
    if (final && (heldChecked_ != held_.size() || heldHigh_)) wellFormed = false;
    if ((final || enough) && !heldAscii_ && held_.size() > 2) wellFormed = false;
    if (wellFormed && !final && !enough) return;
    probing_ = false;
    std::string bytes = std::move(held_);
    held_.clear();
    if (wellFormed) {
        decodeUtf16(std::string_view(bytes).substr(2), false, out);
    } else {
        encoding_ = Encoding::utf8;
        decodeUtf8(bytes, false, out);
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
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    // Valid text is copied in runs; only NUL bytes and what is not UTF-8 interrupt a run.
    std::size_t run = 0;
    std::size_t i = 0;
    auto flush = [&](std::size_t to) { out.append(bytes.data() + run, to - run); };
    while (i < n) {
        if (i + 8 <= n && printableAscii8(p + i)) {
            i += 8;
            continue;
        }
        const unsigned char c = p[i];
        if (c < 0x80) {
            if (c == 0) {
                ++stats_.nul;
                flush(i);
                out += ' ';
                run = i + 1;
            } else if ((c < 0x20 && !isTextControl(c)) || c == 0x7F) {
                ++stats_.control;
            }
            ++i;
            continue;
        }
        const int length = sequenceLength(bytes.substr(i));
        if (length > 0) {
            i += static_cast<std::size_t>(length);
            continue;
        }
        flush(i);
        if (length < 0 && !final) {
            stats_.units += i;
            pending_.assign(bytes.substr(i));
            return;
        }
        appendUtf8(REPLACEMENT, out);
        run = ++i;
    }
    flush(n);
    stats_.units += n;
}

void TextDecoder::emitUnit(std::uint16_t unit, std::string& out) {
    ++stats_.units;
    if (unit == 0) {
        ++stats_.nul;
    } else if ((unit < 0x20 && !isTextControl(unit)) || unit == 0x7F) {
        ++stats_.control;
    }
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
