/*
 * Builds and reads the frames of the local submission socket. The encoders build a payload, either
 * tagged fields or a verdict byte, and `frame` puts the magic, version, kind and big-endian length
 * in front of it. On the receiving side `FrameReader` gathers stream bytes, checks the header with
 * `decodeHeader` once ten bytes are there, and hands out the header and the payload. The caller
 * then picks `decodeSubmission`, `decodeAnswer` or `decodeOutcome` by the header's kind. Each
 * decoder returns either the value or a `FrameError`, which `describe` turns into text.
 */
#include "relay/submission_protocol.h"

#include <charconv>

namespace fl::relay {

namespace {

// Writes the most significant byte first, so 0x01020304 becomes the bytes 01 02 03 04, which
// `getU32` reads back in the same order.
void putU32(std::string& out, std::uint32_t value) {
    out.push_back(static_cast<char>((value >> 24) & 0xFF));
    out.push_back(static_cast<char>((value >> 16) & 0xFF));
    out.push_back(static_cast<char>((value >> 8) & 0xFF));
    out.push_back(static_cast<char>(value & 0xFF));
}

// The caller must make sure four bytes exist at `at`. Each byte is read as unsigned, so a byte
// 0xFF is not sign-extended into the upper bits.
std::uint32_t getU32(std::string_view bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// The layout matches `decodeHeader`: magic at bytes 0 to 3, version at 4, kind at 5, and the
// payload length at 6 to 9, ten bytes in all.
std::string frame(FrameKind kind, std::string_view payload) {
    std::string out;
    out.reserve(HEADER_SIZE + payload.size());
    out.append(MAGIC);
    out.push_back(static_cast<char>(VERSION));
    out.push_back(static_cast<char>(kind));
    putU32(out, static_cast<std::uint32_t>(payload.size()));
    out.append(payload);
    return out;
}

// Each field is a tag byte, a four-byte length and the value; `decodeSubmission` walks a payload
// in exactly these steps.
void putField(std::string& out, FieldTag tag, std::string_view value) {
    out.push_back(static_cast<char>(tag));
    putU32(out, static_cast<std::uint32_t>(value.size()));
    out.append(value);
}

// Only a whole string of digits passes, since `from_chars` must use up every byte: "12x" and ""
// fail, and so does a value that overflows T. The 20-byte cap already covers any 64-bit decimal.
template <typename T>
std::optional<T> parseDecimal(std::string_view text) {
    T value{};
    if (text.empty() || text.size() > 20) return std::nullopt;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

std::string_view rawValue(SourceKind kind) { return kind == SourceKind::shell ? "shell" : "browser"; }

std::optional<SourceKind> sourceKindFromRaw(std::string_view raw) {
    if (raw == "shell") return SourceKind::shell;
    if (raw == "browser") return SourceKind::browser;
    return std::nullopt;
}

std::string_view rawValue(Verdict verdict) {
    switch (verdict) {
        case Verdict::run: return "run";
        case Verdict::rewrite: return "rewrite";
        case Verdict::hold: return "hold";
        case Verdict::pending: return "pending";
    }
    return "run";
}

std::string_view rawValue(RemedyOutcome outcome) {
    return outcome == RemedyOutcome::verified ? "verified" : "unverified";
}

std::string_view describe(FrameError error) {
    switch (error) {
        case FrameError::badMagic: return "not a submission frame";
        case FrameError::unsupportedVersion: return "unsupported protocol version";
        case FrameError::unknownKind: return "unknown frame kind";
        case FrameError::tooLarge: return "frame too large";
        case FrameError::truncated: return "truncated frame";
        case FrameError::duplicateField: return "field given twice";
        case FrameError::fieldTooLarge: return "field too large";
        case FrameError::missingField: return "required field missing";
        case FrameError::badNumber: return "malformed number";
        case FrameError::badSource: return "unknown source kind";
        case FrameError::badVerdict: return "unknown verdict";
        case FrameError::unexpectedText: return "text where none belongs";
        case FrameError::badOutcome: return "unknown remedy outcome";
    }
    return "malformed frame";
}

// The checks run in order: size, magic, version, kind, length. The kind byte must be 1, 2, 3 or
// 16; for example 4 gives unknownKind. A length above MAX_PAYLOAD_BYTES is refused before any
// payload byte is read.
std::variant<FrameHeader, FrameError> decodeHeader(std::string_view bytes) {
    if (bytes.size() < HEADER_SIZE) return FrameError::truncated;
    if (bytes.substr(0, MAGIC.size()) != MAGIC) return FrameError::badMagic;
    FrameHeader header;
    header.version = static_cast<std::uint8_t>(bytes[4]);
    if (header.version != VERSION) return FrameError::unsupportedVersion;
    const auto kind = static_cast<std::uint8_t>(bytes[5]);
    if (kind != static_cast<std::uint8_t>(FrameKind::submission) &&
        kind != static_cast<std::uint8_t>(FrameKind::registration) &&
        kind != static_cast<std::uint8_t>(FrameKind::outcome) &&
        kind != static_cast<std::uint8_t>(FrameKind::answer))
        return FrameError::unknownKind;
    header.kind = static_cast<FrameKind>(kind);
    header.length = getU32(bytes, 6);
    if (header.length > MAX_PAYLOAD_BYTES) return FrameError::tooLarge;
    return header;
}

// Fields go out in the order source, app, pid, tty, window, text. An empty app or tty and an
// absent window are left out. A registration never carries text, which is what `decodeSubmission`
// requires of it.
std::string encodeSubmission(const Submission& s, FrameKind kind) {
    std::string payload;
    payload.reserve(s.text.size() + 128);
    putField(payload, FieldTag::source, rawValue(s.source));
    if (!s.app.empty()) putField(payload, FieldTag::app, s.app);
    putField(payload, FieldTag::pid, std::to_string(s.pid));
    if (!s.tty.empty()) putField(payload, FieldTag::tty, s.tty);
    if (s.window) putField(payload, FieldTag::window, std::to_string(*s.window));
    if (kind == FrameKind::submission) putField(payload, FieldTag::text, s.text);
    return frame(kind, payload);
}

// The payload is the verdict byte, followed by the line only for a rewrite; `decodeAnswer` refuses
// any extra bytes after other verdicts.
std::string encodeAnswer(const Answer& answer) {
    std::string payload(1, static_cast<char>(answer.verdict));
    if (answer.verdict == Verdict::rewrite) payload += answer.line;
    return frame(FrameKind::answer, payload);
}

std::string encodeOutcome(RemedyOutcome outcome) {
    return frame(FrameKind::outcome, std::string(1, static_cast<char>(outcome)));
}

std::variant<Submission, FrameError> decodeSubmission(std::string_view payload, FrameKind kind) {
    if (kind != FrameKind::submission && kind != FrameKind::registration) return FrameError::unknownKind;
    if (payload.size() > MAX_PAYLOAD_BYTES) return FrameError::tooLarge;
    Submission s;
    unsigned seen = 0;
    bool hasText = false;
    std::size_t at = 0;
    while (at < payload.size()) {
        // Fewer than five bytes left cannot hold a field's tag and length.
        if (payload.size() - at < 5) return FrameError::truncated;
        const auto tag = static_cast<std::uint8_t>(payload[at]);
        const std::uint32_t length = getU32(payload, at + 1);
        at += 5;
        // The length is compared with the bytes that remain rather than with at + length, so a
        // huge length cannot overflow the sum.
        if (length > payload.size() - at) return FrameError::truncated;
        const std::string_view value = payload.substr(at, length);
        at += length;
        // Unknown tags are skipped: a later sender may add optional facts.
        if (tag < 1 || tag > 31) continue;
        // `seen` keeps one bit per tag from 1 to 31. A tag given twice is refused, even one with
        // no case below, such as 7 appearing twice.
        if (seen & (1u << tag)) return FrameError::duplicateField;
        seen |= 1u << tag;
        const auto field = static_cast<FieldTag>(tag);
        // Text is limited by MAX_TEXT_BYTES instead of MAX_FIELD_BYTES, so a line of up to 1 MiB
        // passes while every other field stops at 1024 bytes.
        if (field == FieldTag::text) {
            if (kind != FrameKind::submission) return FrameError::unexpectedText;
            if (value.size() > MAX_TEXT_BYTES) return FrameError::tooLarge;
            s.text.assign(value);
            hasText = true;
            continue;
        }
        if (value.size() > MAX_FIELD_BYTES) return FrameError::fieldTooLarge;
        switch (field) {
            case FieldTag::source: {
                const auto source = sourceKindFromRaw(value);
                if (!source) return FrameError::badSource;
                s.source = *source;
                break;
            }
            case FieldTag::app: s.app.assign(value); break;
            case FieldTag::pid: {
                const auto pid = parseDecimal<std::int64_t>(value);
                // The pid must be a positive decimal: "0" and "-5" both give badNumber.
                if (!pid || *pid <= 0) return FrameError::badNumber;
                s.pid = *pid;
                break;
            }
            case FieldTag::tty: s.tty.assign(value); break;
            case FieldTag::window: {
                const auto window = parseDecimal<std::uint64_t>(value);
                if (!window) return FrameError::badNumber;
                s.window = *window;
                break;
            }
            default: break;
        }
    }
    // Source and pid are required for both kinds; text is required only for a submission.
    const bool hasSource = seen & (1u << static_cast<unsigned>(FieldTag::source));
    const bool hasPid = seen & (1u << static_cast<unsigned>(FieldTag::pid));
    if (!hasSource || !hasPid) return FrameError::missingField;
    if (kind == FrameKind::submission && !hasText) return FrameError::missingField;
    return s;
}

std::variant<Answer, FrameError> decodeAnswer(std::string_view payload) {
    if (payload.empty()) return FrameError::truncated;
    if (payload.size() > MAX_PAYLOAD_BYTES) return FrameError::tooLarge;
    const auto verdict = static_cast<std::uint8_t>(payload[0]);
    // Only bytes 1 to 4, run to pending, are verdicts.
    if (verdict < 1 || verdict > 4) return FrameError::badVerdict;
    Answer answer{static_cast<Verdict>(verdict), {}};
    if (answer.verdict == Verdict::rewrite) {
        answer.line.assign(payload.substr(1));
    } else if (payload.size() != 1) {
        return FrameError::unexpectedText;
    }
    return answer;
}

std::variant<RemedyOutcome, FrameError> decodeOutcome(std::string_view payload) {
    if (payload.empty()) return FrameError::truncated;
    if (payload.size() != 1) return FrameError::unexpectedText;
    const auto value = static_cast<std::uint8_t>(payload[0]);
    if (value != static_cast<std::uint8_t>(RemedyOutcome::verified) &&
        value != static_cast<std::uint8_t>(RemedyOutcome::unverified))
        return FrameError::badOutcome;
    return static_cast<RemedyOutcome>(value);
}

// Once failed, the reader stays failed and drops any further bytes.
FrameReader::State FrameReader::feed(std::string_view bytes) {
    if (state_ == State::failed) return state_;
    buffer_.append(bytes);
    return evaluate();
}

FrameReader::State FrameReader::evaluate() {
    if (!header_) {
        if (buffer_.size() < HEADER_SIZE) {
            // A wrong magic is refused as soon as it shows, not after ten bytes.
            const std::size_t n = std::min(buffer_.size(), MAGIC.size());
            // A wrong start is caught on a partial header: for example, "FLX" is compared with
            // "FLR" and fails at once.
            if (buffer_.compare(0, n, MAGIC.substr(0, n)) != 0) {
                error_ = FrameError::badMagic;
                return state_ = State::failed;
            }
            return state_ = State::needMore;
        }
        auto decoded = decodeHeader(buffer_);
        if (auto* e = std::get_if<FrameError>(&decoded)) {
            error_ = *e;
            return state_ = State::failed;
        }
        header_ = std::get<FrameHeader>(decoded);
    }
    // For example, a header announcing 5 payload bytes with 12 bytes buffered leaves 2 payload
    // bytes, so the state is needMore.
    if (buffer_.size() - HEADER_SIZE < header_->length) return state_ = State::needMore;
    return state_ = State::complete;
}

// Must only be called in state complete, since it dereferences `header_`.
std::pair<FrameHeader, std::string> FrameReader::take() {
    const FrameHeader header = *header_;
    std::string payload = buffer_.substr(HEADER_SIZE, header.length);
    buffer_.erase(0, HEADER_SIZE + header.length);
    header_.reset();
    // Bytes of a following frame may already be buffered, as when two frames arrive in one feed.
    // Evaluating again sets the state from them: complete, needMore or failed.
    evaluate();
    return {header, std::move(payload)};
}

}  // namespace fl::relay
