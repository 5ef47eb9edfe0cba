// The submission socket's frames as a peer may send them: the reader either refuses the bytes or
// yields frames whose decoded submissions, answers and outcomes encode back to what was decoded.

#include "relay/submission_protocol.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

// Prints the failed check to standard error and aborts, so the fuzzer records the input as a
// crash.
[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
}

// Checks that the payload length matches the header and stays within MAX_PAYLOAD_BYTES, then picks
// a decoder by frame kind. Answer and outcome frames are decoded, re-encoded and decoded again;
// any other kind is decoded as a submission. A payload that fails to decode is not an error. Only
// a decoded value that encodes back to something different aborts.
void checkFrame(const fl::relay::FrameHeader& header, const std::string& payload) {
    using namespace fl::relay;
    if (payload.size() != header.length || payload.size() > MAX_PAYLOAD_BYTES) broken("payload length");
    if (header.kind == FrameKind::answer) {
        const auto answer = decodeAnswer(payload);
        if (const auto* a = std::get_if<Answer>(&answer)) {
            const std::string again = encodeAnswer(*a);
            // The encoder returns a whole frame with its header, so skipping HEADER_SIZE bytes
            // leaves the payload the decoder takes. If the re-encoded bytes no longer decode,
            // std::get throws, and the uncaught exception also ends the run.
            if (std::get<Answer>(decodeAnswer(std::string_view(again).substr(HEADER_SIZE))) != *a) broken("answer");
        }
        return;
    }
    if (header.kind == FrameKind::outcome) {
        const auto outcome = decodeOutcome(payload);
        if (const auto* o = std::get_if<RemedyOutcome>(&outcome)) {
            const std::string again = encodeOutcome(*o);
            if (std::get<RemedyOutcome>(decodeOutcome(std::string_view(again).substr(HEADER_SIZE))) != *o)
                broken("outcome");
        }
        // Never taken for a submission.
        if (std::holds_alternative<Submission>(decodeSubmission(payload, header.kind))) broken("outcome as submission");
        return;
    }
    const auto decoded = decodeSubmission(payload, header.kind);
    if (const auto* s = std::get_if<Submission>(&decoded)) {
        // These bounds must hold for every submission the decoder accepts, not only for ones that
        // survive re-encoding.
        if (s->text.size() > MAX_TEXT_BYTES || s->pid <= 0) broken("bounds");
        const std::string again = encodeSubmission(*s, header.kind);
        const auto back = decodeSubmission(std::string_view(again).substr(HEADER_SIZE), header.kind);
        const auto* r = std::get_if<Submission>(&back);
        // Submissions are compared field by field, and a re-encoding that fails to decode counts
        // as a mismatch.
        if (!r || r->text != s->text || r->pid != s->pid || r->app != s->app || r->tty != s->tty ||
            r->window != s->window || r->source != s->source)
            broken("submission");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace fl::relay;
    // Fed in two pieces, as a stream socket may deliver it.
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    // The cut ranges from 0 to size, so either piece may be empty. For example, size 10 with
    // data[0] = 25 gives a cut of 3.
    const std::size_t cut = size ? data[0] % (size + 1) : 0;
    FrameReader reader;
    reader.feed(bytes.substr(0, cut));
    reader.feed(bytes.substr(cut));
    // Drains every frame the reader has completed; the loop stops at the first state other than
    // complete.
    while (reader.state() == FrameReader::State::complete) {
        auto [header, payload] = reader.take();
        checkFrame(header, payload);
    }
    return 0;
}
