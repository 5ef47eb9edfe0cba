/*
 * Checks the browser-side message channel from both ends. MessageReader rebuilds length-prefixed
 * JSON messages from chunks of any size. parseRequest turns one message body into a typed request
 * or a MessageError. encodeAnswer writes a framed reply. Reader tests feed bytes and drain
 * complete messages with state() and take(). Parser tests look inside the returned variant. Answer
 * tests strip the LENGTH_SIZE prefix and compare the JSON text exactly, so key order and escaping
 * are pinned.
 */
#include "relay/native_messaging.h"

#include <gtest/gtest.h>

#include <cstring>

namespace fl::relay::native {
namespace {

TEST(NativeMessageReader, MessagesArriveWholeHoweverThePipeCutsThem) {
    const std::string first = R"({"v":1,"type":"hello","version":"1"})";
    const std::string second = R"({"v":1,"type":"scan","id":"x","trigger":"click","text":"hi"})";
    const std::string stream = frame(first) + frame(second);
    // Every split point from 0 to the full length is tried, each with a fresh reader. So the cut
    // lands before anything, inside the first length prefix, inside a body, between the two frames
    // and after the end.
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        SCOPED_TRACE(cut);
        MessageReader reader;
        std::vector<std::string> got;
        for (const auto piece : {std::string_view(stream).substr(0, cut), std::string_view(stream).substr(cut)}) {
            // After each feed the loop drains every complete message, because one piece can hold
            // both frames; state() stays complete while another whole message is buffered.
            reader.feed(piece);
            while (reader.state() == MessageReader::State::complete) got.push_back(reader.take());
        }
        EXPECT_EQ(got, (std::vector<std::string>{first, second}));
        // midMessage() false means no partial bytes are left over once both frames are taken.
        EXPECT_FALSE(reader.midMessage());
    }
}

TEST(NativeMessageReader, AnOversizedLengthIsRefusedBeforeItsBody) {
    // One past the limit is enough. The prefix is copied in host byte order and no body follows,
    // so the refusal comes from the length alone.
    std::uint32_t length = MAX_INCOMING_BYTES + 1;
    std::string prefix(4, '\0');
    std::memcpy(prefix.data(), &length, 4);
    MessageReader reader;
    EXPECT_EQ(reader.feed(prefix), MessageReader::State::failed);
    EXPECT_EQ(reader.error(), MessageError::tooLarge);
    // Nothing more is taken in once refused.
    EXPECT_EQ(reader.feed(std::string(100, 'x')), MessageReader::State::failed);
    // After the refusal the reader does not count itself as mid-message, even though the length
    // announced a body.
    EXPECT_FALSE(reader.midMessage());
}

TEST(NativeMessageParse, AScanCarriesItsTextAsSentIncludingNulAndEscapes) {
    const auto parsed = parseRequest(R"({"v":1,"type":"scan","id":"A-b_9","trigger":"enter","text":"a\u0000b\n\u00e9\ud83d\ude00"})");
    const auto* request = std::get_if<Request>(&parsed);
    ASSERT_NE(request, nullptr);
    const auto& scan = std::get<ScanRequest>(*request);
    EXPECT_EQ(scan.id, "A-b_9");
    // The explicit length 10 is needed because the literal contains a NUL that would end a plain C
    // string.
    EXPECT_EQ(scan.text, std::string("a\0b\n\xC3\xA9\xF0\x9F\x98\x80", 10));
}

TEST(NativeMessageParse, AnOutcomeNamesItsScanAndOneOfTwoWords) {
    // Only these two exact lower-case words are accepted, and each maps to the verified flag.
    for (const auto& [word, verified] : {std::pair{"verified", true}, std::pair{"unverified", false}}) {
        const auto parsed = parseRequest(std::string(R"({"v":1,"type":"outcome","id":"s1-x","outcome":")") + word + "\"}");
        const auto* request = std::get_if<Request>(&parsed);
        ASSERT_NE(request, nullptr) << word;
        const auto& report = std::get<RemedyReport>(*request);
        EXPECT_EQ(report.id, "s1-x");
        EXPECT_EQ(report.verified, verified);
    }
    // Each case fixes which error wins. A wrong-case word, a number or an empty id gives badField.
    // An absent id gives missingField. A text field on an outcome gives unknownField.
    const std::pair<const char*, MessageError> refused[] = {
        {R"({"v":1,"type":"outcome","id":"s1-x","outcome":"Verified"})", MessageError::badField},
        {R"({"v":1,"type":"outcome","id":"s1-x","outcome":1})", MessageError::badField},
        {R"({"v":1,"type":"outcome","id":"","outcome":"verified"})", MessageError::badField},
        {R"({"v":1,"type":"outcome","outcome":"verified"})", MessageError::missingField},
        {R"({"v":1,"type":"outcome","id":"s1-x","outcome":"verified","text":"x"})", MessageError::unknownField},
    };
    for (const auto& [json, error] : refused) {
        SCOPED_TRACE(json);
        const auto parsed = parseRequest(json);
        ASSERT_TRUE(std::holds_alternative<MessageError>(parsed));
        EXPECT_EQ(std::get<MessageError>(parsed), error);
    }
}

TEST(NativeMessageAnswer, AnswersNameTheirVerdictAndOnlyAReplacementCarriesText) {
    // The result of encodeAnswer is dereferenced without a check, so every answer here is expected
    // to encode; its first LENGTH_SIZE bytes are the prefix and are cut off.
    auto body = [](const ScanAnswer& a) { return encodeAnswer(a)->substr(LENGTH_SIZE); };
    // Keys come out in alphabetical order. A clean verdict carries only id, v and verdict, and its
    // text is dropped.
    EXPECT_EQ(body({"i", ScanVerdict::clean, "ignored", {}}), R"({"id":"i","v":1,"verdict":"clean"})");
    // keep is reported as verdict violation with remedy keep, still without text.
    EXPECT_EQ(body({"i", ScanVerdict::keep, "ignored", {}}), R"({"id":"i","remedy":"keep","v":1,"verdict":"violation"})");
    // Only replace emits text, with its quote marks escaped.
    EXPECT_EQ(body({"i", ScanVerdict::replace, "new \"x\"", {}}),
              R"({"id":"i","remedy":"replace","text":"new \"x\"","v":1,"verdict":"violation"})");
    // A stray invalid byte from the agent does not break the message.
    EXPECT_EQ(body({"i", ScanVerdict::replace, "a\xFF", {}}), "{\"id\":\"i\",\"remedy\":\"replace\",\"text\":\"a\xEF\xBF\xBD\",\"v\":1,\"verdict\":\"violation\"}");
}

}  // namespace
}  // namespace fl::relay::native
