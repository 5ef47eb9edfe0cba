/*
 * Host side of the native-messaging channel. MessageReader builds whole messages from
 * length-prefixed bytes: feed appends them, evaluate decodes the four-byte length once it is
 * buffered, and take cuts the message out and re-evaluates what follows it. parseRequest checks
 * one message's UTF-8, its nesting, its JSON shape, its version and the fields of its type before
 * building a Request. It reports each failure as a MessageError. encodeAnswer and encodeReady
 * build the outgoing JSON and pass it through frame for the prefix.
 */
#include "relay/native_messaging.h"

#include "relay/submission_protocol.h"

#include <nlohmann/json.hpp>

#include <cstring>

namespace fl::relay::native {

namespace {

using nlohmann::json;

bool validUtf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t extra = 0;
        std::uint32_t cp = 0;
        // C0 and C1 are refused as lead bytes, so two-byte overlong forms never get this far. Only
        // three- and four-byte forms need the range check below.
        if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // The last continuation byte sits at i + extra, so it must be below the size. For example,
        // E2 82 at the very end fails here.
        if (i + extra >= s.size()) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto b = static_cast<unsigned char>(s[i + k]);
            if ((b & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (b & 0x3F);
        }
        // Overlong forms, UTF-16 surrogates and code points past U+10FFFF.
        if ((extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += extra + 1;
    }
    return true;
}

// Depth of arrays and objects, strings skipped; stops counting once past the bound.
bool nestedWithin(std::string_view s, int bound) {
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    // Brackets inside strings are not counted, and an escaped quote keeps the string open. With a
    // bound of 2, {"a":[1]} passes and {"a":[[1]]} fails.
    for (const char c : s) {
        if (inString) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') inString = false;
            continue;
        }
        if (c == '"') inString = true;
        else if (c == '{' || c == '[') {
            if (++depth > bound) return false;
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
    return true;
}

bool idCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool printableAscii(std::string_view s) {
    for (const char c : s)
        if (c < 0x20 || c > 0x7E) return false;
    return true;
}

// The string under `key`, bounded; an error when absent, of another kind or too long.
std::variant<std::string, MessageError> stringField(const json& object, const char* key, std::size_t maxBytes) {
    const auto it = object.find(key);
    if (it == object.end()) return MessageError::missingField;
    if (!it->is_string()) return MessageError::badField;
    const auto& value = it->get_ref<const std::string&>();
    // The bound counts bytes, not characters. Only an oversized "text" reports textTooLarge; any
    // other oversized field is badField.
    if (value.size() > maxBytes) return key == std::string_view("text") ? MessageError::textTooLarge : MessageError::badField;
    return value;
}

// A scan's id as the extension makes them: short, letters, digits, '-' and '_'.
std::variant<std::string, MessageError> scanId(const json& object) {
    auto id = stringField(object, "id", MAX_ID_BYTES);
    if (const auto* e = std::get_if<MessageError>(&id)) return *e;
    const auto& text = std::get<std::string>(id);
    // An empty id is refused even though it fits the bound.
    if (text.empty()) return MessageError::badField;
    for (const char c : text)
        if (!idCharacter(c)) return MessageError::badField;
    return id;
}

bool onlyKeys(const json& object, std::initializer_list<std::string_view> keys) {
    // Only rules out keys outside the list. Each field reader below reports a listed key that is
    // missing.
    for (const auto& [key, _] : object.items()) {
        bool known = false;
        for (const auto k : keys) known = known || key == k;
        if (!known) return false;
    }
    return true;
}

}  // namespace

std::string_view describe(MessageError error) {
    switch (error) {
        case MessageError::emptyMessage: return "a message of length 0";
        case MessageError::tooLarge: return "a message longer than 1 MiB";
        case MessageError::truncated: return "the channel ended inside a message";
        case MessageError::invalidJson: return "a message that is not JSON";
        case MessageError::invalidUtf8: return "a message that is not UTF-8";
        case MessageError::tooDeep: return "a message nested too deeply";
        case MessageError::notAnObject: return "a message that is not a JSON object";
        case MessageError::badVersion: return "a message of an unknown protocol version";
        case MessageError::badType: return "a message of an unknown type";
        case MessageError::badField: return "a field of the wrong kind or size";
        case MessageError::unknownField: return "an unknown field";
        case MessageError::missingField: return "a missing field";
        case MessageError::textTooLarge: return "a text longer than the agent takes";
    }
    // Reached only for a value outside the enumerators.
    return "an unknown error";
}

MessageReader::State MessageReader::feed(std::string_view bytes) {
    // Once failed, the reader stays failed and ignores further bytes.
    if (state_ == State::failed) return state_;
    buffer_.append(bytes);
    return evaluate();
}

MessageReader::State MessageReader::evaluate() {
    // The length is decoded only once per message, and kept until take clears it.
    if (!length_) {
        if (buffer_.size() < LENGTH_SIZE) return state_ = State::needMore;
        std::uint32_t length = 0;
        // The length is read in the machine's byte order. On a little-endian machine, 05 00 00 00
        // means 5, so the message is complete once 9 bytes are buffered.
        std::memcpy(&length, buffer_.data(), LENGTH_SIZE);
        if (length == 0 || length > MAX_INCOMING_BYTES) {
            error_ = length == 0 ? MessageError::emptyMessage : MessageError::tooLarge;
            // Clearing the buffer makes midMessage report false after a failure.
            buffer_.clear();
            return state_ = State::failed;
        }
        length_ = length;
    }
    return state_ = buffer_.size() >= LENGTH_SIZE + *length_ ? State::complete : State::needMore;
}

std::string MessageReader::take() {
    // Returns an empty string unless a whole message is buffered.
    if (state_ != State::complete) return {};
    std::string message = buffer_.substr(LENGTH_SIZE, *length_);
    buffer_.erase(0, LENGTH_SIZE + *length_);
    length_.reset();
    // Bytes of the next message may already be buffered, so the state can become complete or
    // failed again at once. Callers read state() after take.
    evaluate();
    return message;
}

std::variant<Request, MessageError> parseRequest(std::string_view message) {
    // The UTF-8 and depth checks run before the parser, so it never builds an invalid or deeply
    // nested document.
    if (!validUtf8(message)) return MessageError::invalidUtf8;
    if (!nestedWithin(message, MAX_NESTING)) return MessageError::tooDeep;
    json object = json::parse(message, nullptr, /*allow_exceptions=*/false);
    if (object.is_discarded()) return MessageError::invalidJson;
    if (!object.is_object()) return MessageError::notAnObject;

    const auto version = object.find("v");
    if (version == object.end()) return MessageError::missingField;
    // "v" must be an integer equal to PROTOCOL_VERSION. A value written as 1.0 parses as a float
    // and gets badVersion, while a missing "v" gets missingField.
    if (!version->is_number_integer() || version->get<long long>() != PROTOCOL_VERSION) return MessageError::badVersion;
    const auto type = stringField(object, "type", 16);
    if (const auto* e = std::get_if<MessageError>(&type)) return *e;
    const auto& kind = std::get<std::string>(type);

    if (kind == "hello") {
        // Unknown keys are rejected before any field value is read. So
        // {"v":1,"type":"hello","version":"1","x":0} fails as unknownField.
        if (!onlyKeys(object, {"v", "type", "version"})) return MessageError::unknownField;
        auto v = stringField(object, "version", MAX_VERSION_BYTES);
        if (const auto* e = std::get_if<MessageError>(&v)) return *e;
        if (!printableAscii(std::get<std::string>(v))) return MessageError::badField;
        return Request{Hello{std::move(std::get<std::string>(v))}};
    }
    if (kind == "scan") {
        if (!onlyKeys(object, {"v", "type", "id", "trigger", "text"})) return MessageError::unknownField;
        auto id = scanId(object);
        if (const auto* e = std::get_if<MessageError>(&id)) return *e;
        auto trigger = stringField(object, "trigger", 8);
        if (const auto* e = std::get_if<MessageError>(&trigger)) return *e;
        if (std::get<std::string>(trigger) != "enter" && std::get<std::string>(trigger) != "click")
            return MessageError::badField;
        // The bound MAX_TEXT_BYTES comes from submission_protocol.h. Text over it reports
        // textTooLarge.
        auto text = stringField(object, "text", MAX_TEXT_BYTES);
        if (const auto* e = std::get_if<MessageError>(&text)) return *e;
        return Request{ScanRequest{std::move(std::get<std::string>(id)), std::move(std::get<std::string>(trigger)),
                                   std::move(std::get<std::string>(text))}};
    }
    if (kind == "outcome") {
        if (!onlyKeys(object, {"v", "type", "id", "outcome"})) return MessageError::unknownField;
        auto id = scanId(object);
        if (const auto* e = std::get_if<MessageError>(&id)) return *e;
        auto outcome = stringField(object, "outcome", 16);
        if (const auto* e = std::get_if<MessageError>(&outcome)) return *e;
        const auto& word = std::get<std::string>(outcome);
        if (word != "verified" && word != "unverified") return MessageError::badField;
        // Only the exact word "verified" sets the flag; "unverified" leaves it false.
        return Request{RemedyReport{std::move(std::get<std::string>(id)), word == "verified"}};
    }
    return MessageError::badType;
}

std::string_view rawValue(ScanVerdict verdict) {
    switch (verdict) {
        case ScanVerdict::clean: return "clean";
        case ScanVerdict::pending: return "pending";
        case ScanVerdict::keep:
        // keep and replace share one wire value. encodeAnswer tells them apart with the "remedy"
        // field.
        case ScanVerdict::replace: return "violation";
    }
    return "clean";
}

std::string frame(std::string_view body) {
    const auto length = static_cast<std::uint32_t>(body.size());
    std::string out(LENGTH_SIZE, '\0');
    // The prefix is written in the machine's byte order, matching MessageReader. The uint32 cast
    // relies on callers keeping bodies under MAX_OUTGOING_BYTES.
    std::memcpy(out.data(), &length, LENGTH_SIZE);
    out.append(body);
    return out;
}

std::optional<std::string> encodeAnswer(const ScanAnswer& answer) {
    json object = {{"v", PROTOCOL_VERSION}, {"id", answer.id}, {"verdict", rawValue(answer.verdict)}};
    if (answer.verdict == ScanVerdict::keep) object["remedy"] = "keep";
    if (answer.verdict == ScanVerdict::replace) {
        object["remedy"] = "replace";
        object["text"] = answer.text;
    }
    // An empty reason is left out of the message entirely.
    if (!answer.reason.empty()) object["reason"] = answer.reason;
    // Text the agent hands back is UTF-8; a stray invalid byte becomes U+FFFD rather than a throw.
    std::string body = object.dump(-1, ' ', false, json::error_handler_t::replace);
    // The bound covers the body only, without the four prefix bytes.
    if (body.size() > MAX_OUTGOING_BYTES) return std::nullopt;
    return frame(body);
}

std::string encodeReady() {
    // A fixed small body, so it needs no size check.
    return frame(json{{"v", PROTOCOL_VERSION}, {"type", "ready"}}.dump());
}

}  // namespace fl::relay::native
