#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace fl::relay::native {

// The browser's native-messaging channel between our extension and `ferrowline-native-host`:
// each message is a 32-bit length in the machine's byte order followed by that many bytes of
// UTF-8 JSON. The browser starts the host with the channel on its standard input and output.
//
// Messages are small, versioned and checked field by field; anything else ends the channel.

// What the extension may send in one message: a page field's text beside a few short fields.
inline constexpr std::size_t MAX_INCOMING_BYTES = 1u << 20;
// The browser refuses a message from a host above 1 MiB and closes the channel.
inline constexpr std::size_t MAX_OUTGOING_BYTES = 1u << 20;
inline constexpr std::size_t LENGTH_SIZE = 4;
inline constexpr int PROTOCOL_VERSION = 1;
inline constexpr std::size_t MAX_ID_BYTES = 64;
inline constexpr std::size_t MAX_VERSION_BYTES = 32;
// Request objects are flat; a deeper document is refused before it is built.
inline constexpr int MAX_NESTING = 2;

enum class MessageError {
    emptyMessage,
    tooLarge,
    truncated,
    invalidJson,
    invalidUtf8,
    tooDeep,
    notAnObject,
    badVersion,
    badType,
    badField,
    unknownField,
    missingField,
    textTooLarge,
};
std::string_view describe(MessageError error);

// Collects bytes of the channel until one whole message is there. A length of zero or above
// MAX_INCOMING_BYTES is refused as soon as its four bytes have arrived.
class MessageReader {
public:
    enum class State { needMore, complete, failed };

    State feed(std::string_view bytes);
    State state() const { return state_; }
    std::optional<MessageError> error() const { return error_; }
    // The message taken out (valid once `complete`); the reader then waits for the next one.
    std::string take();
    // Whether bytes of an unfinished message are buffered (a stream that ends here is truncated).
    bool midMessage() const { return !buffer_.empty(); }

private:
    State evaluate();

    std::string buffer_;
    std::optional<std::uint32_t> length_;
    std::optional<MessageError> error_;
    State state_ = State::needMore;
};

// The extension's first message on a new channel.
struct Hello {
    std::string extensionVersion;
};

// A page's field about to be sent.
struct ScanRequest {
    // Chosen by the extension; echoed in every answer to this request.
    std::string id;
    // "enter" or "click": what the user did.
    std::string trigger;
    std::string text;
};

// What became of a replacement the agent asked for: the page read its field back.
struct RemedyReport {
    // The scan the replacement answered.
    std::string id;
    bool verified = false;
};

using Request = std::variant<Hello, ScanRequest, RemedyReport>;

// One message's JSON as the extension sends it.
std::variant<Request, MessageError> parseRequest(std::string_view json);

// The answers, as whole messages (length prefix included).
enum class ScanVerdict {
    // Let the held action go.
    clean,
    // The agent's prompt is open; the final answer follows.
    pending,
    // Keep the field as it is and send nothing.
    keep,
    // Put `text` in the field in place of what was there, and send nothing.
    replace,
};
std::string_view rawValue(ScanVerdict verdict);

struct ScanAnswer {
    std::string id;
    ScanVerdict verdict = ScanVerdict::clean;
    std::string text;    // only for `replace`
    std::string reason;  // why a `clean` was not the agent's own verdict ("agent-absent", "timeout", ...)
};

// A whole message, or nothing when it would pass MAX_OUTGOING_BYTES.
std::optional<std::string> encodeAnswer(const ScanAnswer& answer);
std::string encodeReady();
// The length prefix and the body (for tests and the extension's test peer).
std::string frame(std::string_view body);

}  // namespace fl::relay::native
