/*
 * Exercises the binary frame protocol between the relay and its submitters. A frame is a fixed
 * HEADER_SIZE header (magic, version, kind, payload length) followed by a payload. decodeHeader
 * checks the header on its own, and the kind then selects decodeSubmission, decodeAnswer or
 * decodeOutcome for the payload. Submission payloads are tag-length-value fields; the local
 * field() helper builds them by hand so that malformed payloads can be crafted. FrameReader sits
 * in front of all this and buffers incoming bytes until one whole frame can be taken as a header
 * and payload pair.
 */
#include "relay/submission_protocol.h"

#include <gtest/gtest.h>

namespace fl::relay {
namespace {

// Fills every submission field, including the optional window, so a round trip checks each one.
Submission shellLine(std::string text) {
    Submission s;
    s.source = SourceKind::shell;
    s.app = "bash";
    s.pid = 4242;
    s.tty = "/dev/pts/3";
    s.window = 0x1c00007;
    s.text = std::move(text);
    return s;
}

// Drops the header; this is only meaningful for frames produced by the encoders.
std::string payloadOf(const std::string& frame) { return frame.substr(HEADER_SIZE); }

// A field as the encoder writes it.
std::string field(std::uint8_t tag, const std::string& value) {
    // Writes one tag byte, then the value's size as four bytes with the most significant first,
    // then the value. For example, field(6, "ls") is 06 00 00 00 02 'l' 's', seven bytes.
    std::string out(1, static_cast<char>(tag));
    const auto n = static_cast<std::uint32_t>(value.size());
    out += static_cast<char>(n >> 24);
    out += static_cast<char>((n >> 16) & 0xFF);
    out += static_cast<char>((n >> 8) & 0xFF);
    out += static_cast<char>(n & 0xFF);
    return out + value;
}

TEST(SubmissionProtocol, ASubmissionComesBackByteForByteWhateverItsTextHolds) {
    // The texts cover a token-like line, an embedded NUL, bytes that are not UTF-8, the largest
    // allowed text and the empty text; all must survive unchanged, so text is carried as opaque
    // bytes.
    const std::string texts[] = {
        "export TOKEN=ghp_x",
        std::string("a\0b", 3),
        "\xff\xfe not utf-8",
        std::string(MAX_TEXT_BYTES, 'x'),
        "",
    };
    for (const auto& text : texts) {
        const std::string frame = encodeSubmission(shellLine(text));
        const auto header = std::get<FrameHeader>(decodeHeader(frame));
        EXPECT_EQ(header.kind, FrameKind::submission);
        // The header's length must equal exactly the payload the encoder wrote.
        EXPECT_EQ(header.length, frame.size() - HEADER_SIZE);
        const auto decoded = decodeSubmission(payloadOf(frame), header.kind);
        ASSERT_TRUE(std::holds_alternative<Submission>(decoded)) << describe(std::get<FrameError>(decoded));
        const auto& s = std::get<Submission>(decoded);
        EXPECT_EQ(s.text, text);
        EXPECT_EQ(s.pid, 4242);
        EXPECT_EQ(s.app, "bash");
        EXPECT_EQ(s.tty, "/dev/pts/3");
        EXPECT_EQ(s.window, std::optional<std::uint64_t>(0x1c00007));
    }
}

TEST(SubmissionProtocol, AnswersComeBackAndAnythingElseIsRefused) {
    // rewrite is the only verdict given text here; the others are sent with none.
    for (const Answer& a : {Answer{Verdict::run, {}}, Answer{Verdict::hold, {}}, Answer{Verdict::pending, {}},
                            Answer{Verdict::rewrite, "export T=\"$(cat '/x')\""}}) {
        const std::string frame = encodeAnswer(a);
        const auto header = std::get<FrameHeader>(decodeHeader(frame));
        EXPECT_EQ(header.kind, FrameKind::answer);
        const auto decoded = decodeAnswer(payloadOf(frame));
        ASSERT_TRUE(std::holds_alternative<Answer>(decoded));
        EXPECT_EQ(std::get<Answer>(decoded), a);
    }
    // An empty payload lacks even the verdict byte. 0x07 is not a known verdict. A verdict that
    // takes no text but is followed by bytes gives unexpectedText.
    EXPECT_EQ(std::get<FrameError>(decodeAnswer("")), FrameError::truncated);
    EXPECT_EQ(std::get<FrameError>(decodeAnswer("\x07")), FrameError::badVerdict);
    EXPECT_EQ(std::get<FrameError>(decodeAnswer("\x01junk")), FrameError::unexpectedText);
}

TEST(SubmissionProtocol, ARemedyOutcomeComesBackAndAnythingElseIsRefused) {
    for (const RemedyOutcome o : {RemedyOutcome::verified, RemedyOutcome::unverified}) {
        const std::string frame = encodeOutcome(o);
        const auto header = std::get<FrameHeader>(decodeHeader(frame));
        EXPECT_EQ(header.kind, FrameKind::outcome);
        // An outcome payload is a single byte.
        EXPECT_EQ(header.length, 1u);
        EXPECT_EQ(std::get<RemedyOutcome>(decodeOutcome(payloadOf(frame))), o);
        // Never mistaken for a submission, whatever it holds.
        EXPECT_EQ(std::get<FrameError>(decodeSubmission(payloadOf(frame), FrameKind::outcome)), FrameError::unknownKind);
    }
    // Zero, values past the known outcomes and 0xFF give badOutcome. Any byte after the first
    // gives unexpectedText, even in a payload as large as MAX_PAYLOAD_BYTES.
    const std::pair<std::string, FrameError> refused[] = {
        {"", FrameError::truncated},
        {std::string(1, '\0'), FrameError::badOutcome},
        {"\x03", FrameError::badOutcome},
        {"\xff", FrameError::badOutcome},
        {"\x01\x01", FrameError::unexpectedText},
        {std::string(MAX_PAYLOAD_BYTES, '\x01'), FrameError::unexpectedText},
    };
    for (const auto& [payload, error] : refused) {
        SCOPED_TRACE(payload.size());
        EXPECT_EQ(std::get<FrameError>(decodeOutcome(payload)), error);
    }
    // A submission's fields sent as an outcome are refused too.
    EXPECT_EQ(std::get<FrameError>(decodeSubmission(payloadOf(encodeSubmission(shellLine("x"))), FrameKind::outcome)),
              FrameError::unknownKind);
}

TEST(SubmissionProtocol, MalformedHeadersAreRefusedBeforeThePayloadIsRead) {
    std::string good = encodeSubmission(shellLine("ls"));
    struct Case {
        const char* name;
        std::string header;
        FrameError error;
    };
    // Copies the good header and overwrites one byte, so each case breaks exactly one check: byte
    // 0 is magic, byte 4 version, byte 5 kind and byte 6 the most significant length byte.
    auto with = [&](std::size_t at, char c) {
        std::string h = good.substr(0, HEADER_SIZE);
        h[at] = c;
        return h;
    };
    const Case cases[] = {
        {"magic", with(0, 'X'), FrameError::badMagic},
        {"version", with(4, 2), FrameError::unsupportedVersion},
        {"kind", with(5, 9), FrameError::unknownKind},
        // 0x7F...: far beyond the bound.
        {"length", with(6, 0x7F), FrameError::tooLarge},
        {"short", good.substr(0, HEADER_SIZE - 1), FrameError::truncated},
    };
    for (const auto& c : cases) {
        const auto decoded = decodeHeader(c.header);
        ASSERT_TRUE(std::holds_alternative<FrameError>(decoded)) << c.name;
        EXPECT_EQ(std::get<FrameError>(decoded), c.error) << c.name;
    }
    // One byte over the bound is refused, the bound itself is not.
    std::string atBound = good.substr(0, 6) + std::string("\x00\x10\x10\x00", 4);
    EXPECT_TRUE(std::holds_alternative<FrameHeader>(decodeHeader(atBound)));
    std::string overBound = good.substr(0, 6) + std::string("\x00\x10\x10\x01", 4);
    EXPECT_EQ(std::get<FrameError>(decodeHeader(overBound)), FrameError::tooLarge);
}

TEST(SubmissionProtocol, MalformedPayloadsAreRefusedWithTheirReason) {
    // Valid fields used as building blocks: tags 1, 3 and 6 carry source, pid and text. Each case
    // adds, drops, repeats or damages one of them.
    const std::string source = field(1, "shell");
    const std::string pid = field(3, "4242");
    const std::string text = field(6, "ls");
    struct Case {
        const char* name;
        std::string payload;
        // The kind travels beside the payload because the same fields are accepted for a
        // submission, refused when a registration carries text, and not decoded at all for an
        // answer.
        FrameKind kind;
        FrameError error;
    };
    // source, pid and text are all required. "field cut short" keeps the tag and only three of the
    // four length bytes. "length past the end" keeps the full five-byte field head, which
    // announces 2 bytes, but supplies only 1.
    const Case cases[] = {
        {"no text", source + pid, FrameKind::submission, FrameError::missingField},
        {"no pid", source + text, FrameKind::submission, FrameError::missingField},
        {"no source", pid + text, FrameKind::submission, FrameError::missingField},
        {"field cut short", source + pid + text.substr(0, 4), FrameKind::submission, FrameError::truncated},
        {"length past the end", source + pid + field(6, "ls").substr(0, 5) + "l", FrameKind::submission,
         FrameError::truncated},
        {"twice", source + pid + pid + text, FrameKind::submission, FrameError::duplicateField},
        {"pid not a number", source + field(3, "12ab") + text, FrameKind::submission, FrameError::badNumber},
        {"pid negative", source + field(3, "-1") + text, FrameKind::submission, FrameError::badNumber},
        {"pid zero", source + field(3, "0") + text, FrameKind::submission, FrameError::badNumber},
        {"pid overflow", source + field(3, "99999999999999999999") + text, FrameKind::submission,
         FrameError::badNumber},
        {"window not a number", source + pid + field(5, "0x10") + text, FrameKind::submission, FrameError::badNumber},
        {"source unknown", field(1, "mail") + pid + text, FrameKind::submission, FrameError::badSource},
        {"app too long", source + pid + field(2, std::string(MAX_FIELD_BYTES + 1, 'a')) + text,
         FrameKind::submission, FrameError::fieldTooLarge},
        {"text too long", source + pid + field(6, std::string(MAX_TEXT_BYTES + 1, 'a')), FrameKind::submission,
         FrameError::tooLarge},
        {"registration with text", source + pid + text, FrameKind::registration, FrameError::unexpectedText},
        {"answer kind", source + pid + text, FrameKind::answer, FrameError::unknownKind},
    };
    // pid must be a positive decimal that fits: letters, a minus sign, zero and a 20-digit value
    // all give badNumber. Window, tag 5, refuses a 0x prefix. Text over MAX_TEXT_BYTES gives
    // tooLarge, while other fields over MAX_FIELD_BYTES give fieldTooLarge.
    for (const auto& c : cases) {
        const auto decoded = decodeSubmission(c.payload, c.kind);
        ASSERT_TRUE(std::holds_alternative<FrameError>(decoded)) << c.name;
        EXPECT_EQ(std::get<FrameError>(decoded), c.error) << c.name << ": " << describe(std::get<FrameError>(decoded));
    }
    // An unknown tag is a later sender's optional fact: skipped.
    const auto later = decodeSubmission(source + pid + field(40, "extra") + text, FrameKind::submission);
    ASSERT_TRUE(std::holds_alternative<Submission>(later));
    EXPECT_EQ(std::get<Submission>(later).text, "ls");
}

TEST(FrameReader, AFrameArrivingByteByByteIsWholeOnlyAtItsLastByte) {
    const std::string frame = encodeSubmission(shellLine("echo hi"));
    FrameReader reader;
    // Every byte but the last leaves the reader needing more, including after the header has fully
    // arrived.
    for (std::size_t i = 0; i + 1 < frame.size(); ++i)
        ASSERT_EQ(reader.feed(frame.substr(i, 1)), FrameReader::State::needMore) << i;
    ASSERT_EQ(reader.feed(frame.substr(frame.size() - 1)), FrameReader::State::complete);
    // take() hands back the header and payload, and the reader returns to needMore, ready for a
    // following frame.
    auto [header, payload] = reader.take();
    EXPECT_EQ(std::get<Submission>(decodeSubmission(payload, header.kind)).text, "echo hi");
    EXPECT_EQ(reader.state(), FrameReader::State::needMore);
}

TEST(FrameReader, TwoFramesInOneReadAreTakenOneAfterTheOther) {
    const std::string both = encodeAnswer({Verdict::pending, {}}) + encodeAnswer({Verdict::rewrite, "x=1"});
    FrameReader reader;
    // Both frames arrive in one feed. After the first take() the state stays complete because the
    // second frame is already whole.
    ASSERT_EQ(reader.feed(both), FrameReader::State::complete);
    EXPECT_EQ(std::get<Answer>(decodeAnswer(reader.take().second)).verdict, Verdict::pending);
    ASSERT_EQ(reader.state(), FrameReader::State::complete);
    EXPECT_EQ(std::get<Answer>(decodeAnswer(reader.take().second)), (Answer{Verdict::rewrite, "x=1"}));
}

TEST(FrameReader, AWrongStartOrAHugeAnnouncedLengthFailsAtOnce) {
    FrameReader wrong;
    // The four bytes already disagree with the magic, so the reader fails without waiting for a
    // full header.
    EXPECT_EQ(wrong.feed("GET "), FrameReader::State::failed);
    EXPECT_EQ(wrong.error(), FrameError::badMagic);
    // Stays failed.
    EXPECT_EQ(wrong.feed(encodeAnswer({Verdict::run, {}})), FrameReader::State::failed);

    FrameReader huge;
    // The first six bytes of a valid answer header, followed by a length whose top byte is 0x40,
    // far past the bound.
    std::string header = encodeAnswer({Verdict::run, {}}).substr(0, 6) + std::string("\x40\x00\x00\x00", 4);
    EXPECT_EQ(huge.feed(header), FrameReader::State::failed);
    EXPECT_EQ(huge.error(), FrameError::tooLarge);
    // Only the header was kept; no payload is awaited once the length is refused.
    EXPECT_EQ(huge.buffered(), HEADER_SIZE);
}

}  // namespace
}  // namespace fl::relay
