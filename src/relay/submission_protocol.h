#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace fl::relay {

// The local submission socket: a process of the user's own (the shell hook, later the browser's
// native-messaging host) hands the agent a text about to be sent and waits for the verdict.
//
// Every message is one frame: the four bytes "FLRY", a version byte, a kind byte and the payload
// length as four bytes, big-endian, then the payload. A submission's payload is a list of fields
// (tag byte, four-byte big-endian length, bytes); an answer's payload is a verdict byte followed,
// for a rewrite, by the new line. Nothing in a frame is trusted until `decode*` accepted it.
inline constexpr std::string_view MAGIC = "FLRY";
inline constexpr std::uint8_t VERSION = 1;
inline constexpr std::size_t HEADER_SIZE = 10;
// The longest text one submission may carry; a shell line or a page field beyond it is not
// scanned by this route.
inline constexpr std::size_t MAX_TEXT_BYTES = 1u << 20;
// Room for the identity fields beside the text.
inline constexpr std::size_t MAX_PAYLOAD_BYTES = MAX_TEXT_BYTES + 4096;
inline constexpr std::size_t MAX_FIELD_BYTES = 1024;
// After a rewrite for a page, how long the agent waits on the same connection for the page's
// word on whether the field took it.
inline constexpr std::chrono::milliseconds REMEDY_OUTCOME_TIME{5000};

enum class FrameKind : std::uint8_t {
    // A text to decide; the sender waits for the answer.
    submission = 1,
    // A shell announcing itself (no text, no answer): from now on it owns its terminal's Return.
    registration = 2,
    // After a rewrite the agent asked to hear about: whether the sender's field now holds it.
    // One byte, a RemedyOutcome.
    outcome = 3,
    answer = 16,
};

// Who sends: an interactive shell's line editor, or a browser page.
enum class SourceKind { shell, browser };
std::string_view rawValue(SourceKind kind);
std::optional<SourceKind> sourceKindFromRaw(std::string_view raw);

enum class FieldTag : std::uint8_t {
    source = 1,  // "shell" / "browser"
    app = 2,     // the shell ("bash", "zsh") or the browser
    pid = 3,     // decimal: the shell's process, or the browser's
    tty = 4,     // the shell's terminal device ("/dev/pts/3")
    window = 5,  // decimal X11 window id of the terminal or browser window, when known
    text = 6,    // the raw bytes of the line or field
};

struct Submission {
    SourceKind source = SourceKind::shell;
    std::string app;
    std::int64_t pid = 0;
    std::string tty;
    std::optional<std::uint64_t> window;
    // Raw bytes: not necessarily UTF-8, may hold NUL.
    std::string text;
};

enum class Verdict : std::uint8_t {
    // Let it go as it is.
    run = 1,
    // Put `line` in the editor in place of the text and let the user review it; nothing is sent.
    rewrite = 2,
    // Keep the text in the editor; nothing is sent.
    hold = 3,
    // The decision waits on the user (the prompt is open); the final answer follows.
    pending = 4,
};
std::string_view rawValue(Verdict verdict);

struct Answer {
    Verdict verdict = Verdict::run;
    std::string line;  // only for `rewrite`
    friend bool operator==(const Answer&, const Answer&) = default;
};

// What became of a rewrite in the sender's field.
enum class RemedyOutcome : std::uint8_t {
    // The field reads back as the rewrite.
    verified = 1,
    // The field refused it or reads otherwise: it may still hold the original text.
    unverified = 2,
};
std::string_view rawValue(RemedyOutcome outcome);

struct FrameHeader {
    std::uint8_t version = 0;
    FrameKind kind = FrameKind::submission;
    std::uint32_t length = 0;
};

// Why a frame was refused.
enum class FrameError {
    badMagic,
    unsupportedVersion,
    unknownKind,
    tooLarge,
    truncated,
    duplicateField,
    fieldTooLarge,
    missingField,
    badNumber,
    badSource,
    badVerdict,
    unexpectedText,
    badOutcome,
};
std::string_view describe(FrameError error);

// The header of a frame from its first HEADER_SIZE bytes. A length above MAX_PAYLOAD_BYTES is
// refused here, before anything of the payload is read.
std::variant<FrameHeader, FrameError> decodeHeader(std::string_view bytes);

// Whole frames, ready to send.
std::string encodeSubmission(const Submission& submission, FrameKind kind = FrameKind::submission);
std::string encodeAnswer(const Answer& answer);
std::string encodeOutcome(RemedyOutcome outcome);

// The payload of a submission or registration frame (any other kind is refused). A
// registration carries no text.
std::variant<Submission, FrameError> decodeSubmission(std::string_view payload, FrameKind kind);
std::variant<Answer, FrameError> decodeAnswer(std::string_view payload);
// The payload of an outcome frame: exactly one known byte.
std::variant<RemedyOutcome, FrameError> decodeOutcome(std::string_view payload);

// Collects bytes from a stream socket until one whole frame is there; refuses a bad header as
// soon as its ten bytes have arrived, so a peer announcing a huge frame costs nothing more.
class FrameReader {
public:
    enum class State { needMore, complete, failed };

    // Takes what arrived; bytes after a complete frame are kept for the next one.
    State feed(std::string_view bytes);
    State state() const { return state_; }
    std::optional<FrameError> error() const { return error_; }
    // The frame taken out (valid once `complete`); the reader then waits for the next one.
    std::pair<FrameHeader, std::string> take();
    std::size_t buffered() const { return buffer_.size(); }

private:
    State evaluate();

    std::string buffer_;
    std::optional<FrameHeader> header_;
    std::optional<FrameError> error_;
    State state_ = State::needMore;
};

}  // namespace fl::relay
