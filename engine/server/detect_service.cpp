#include "engine/server/detect_service.h"

#include "engine/detect/text_offsets.h"
#include "runtime/bytes.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstring>

namespace fl::engine {
namespace {

// A /detect arriving while the database loads waits this long before it gets 503.
constexpr auto DETECTOR_WAIT = std::chrono::milliseconds(1500);

// Parses a request body, keeping only what a flat object holds: nested containers are dropped as
// they are read, so their size costs no memory. Only white space may follow the value; the parser
// takes a NUL byte for the end of its input, and JSON has no raw NUL anywhere, so one refuses the body.
nlohmann::json parseBody(std::string_view body) {
    if (body.find('\0') != std::string_view::npos) return nlohmann::json(nlohmann::json::value_t::discarded);
    return nlohmann::json::parse(
        body,
        [](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
            return !((event == nlohmann::json::parse_event_t::object_end ||
                      event == nlohmann::json::parse_event_t::array_end) && depth > 0);
        },
        false);
}

// Stops a detection whose client went away or that used up its CPU time.
class RequestBudget final : public detect::StopSignal {
public:
    explicit RequestBudget(const detect::StopSignal& clientGone) : clientGone_(clientGone), started_(cpuNow()) {}
    bool stopRequested() const override {
        if (clientGone_.stopRequested()) return true;
        if (cpuNow() - started_ > DETECT_CPU_BUDGET) exceeded_ = true;
        return exceeded_;
    }
    bool exceeded() const { return exceeded_; }

private:
    static std::chrono::nanoseconds cpuNow() {
        timespec ts{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
    }
    const detect::StopSignal& clientGone_;
    std::chrono::nanoseconds started_;
    mutable bool exceeded_ = false;
};

void wipe(std::string& s) {
    volatile char* p = s.data();
    for (std::size_t i = 0; i < s.size(); ++i) p[i] = 0;
    s.clear();
}

}  // namespace

SessionStore::~SessionStore() { clear(); }

void SessionStore::set(std::string token) {
    std::lock_guard lock(mutex_);
    wipe(token_);
    token_ = std::move(token);
}

void SessionStore::clear() {
    std::lock_guard lock(mutex_);
    wipe(token_);
}

bool SessionStore::hasToken() const {
    std::lock_guard lock(mutex_);
    return !token_.empty();
}

DetectService::DetectService(std::string ipcToken) : ipcToken_(std::move(ipcToken)) {}

bool DetectService::authorized(const std::optional<std::string_view>& headerValue) const {
    if (!headerValue) return false;
    return constantTimeEquals(*headerValue, ipcToken_);
}

void DetectService::setDetector(std::shared_ptr<const detect::SecretDetector> detector) {
    {
        std::lock_guard lock(readyMutex_);
        detector_ = std::move(detector);
        ready_.store(detector_ != nullptr);
    }
    readyChanged_.notify_all();
}

std::shared_ptr<const detect::SecretDetector> DetectService::waitForDetector() const {
    std::unique_lock lock(readyMutex_);
    readyChanged_.wait_for(lock, DETECTOR_WAIT, [&] { return ready_.load(); });
    return detector_;
}

Reply DetectService::error(int status, std::string_view message) {
    return {status, nlohmann::json{{"error", message}}.dump()};
}

Reply DetectService::health() const {
    if (!ready()) return {503, R"({"status":"starting"})"};
    return {200, R"({"status":"ok"})"};
}

namespace {

// Appends `s` as a JSON string. `s` is valid UTF-8 (the request's text was checked, and spans fall on
// character boundaries); a byte that is not is written as U+FFFD all the same.
void appendJsonString(std::string& out, std::string_view s) {
    static constexpr char HEX[] = "0123456789abcdef";
    out += '"';
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            ++i;
        } else if (c < 0x20) {
            switch (c) {
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default:
                    out += "\\u00";
                    out += HEX[c >> 4];
                    out += HEX[c & 0xF];
            }
            ++i;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
        } else {
            const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
            if (i + length <= s.size() && detect::isValidUtf8(s.substr(i, length))) {
                out.append(s.substr(i, length));
                i += length;
            } else {
                out += "\xEF\xBF\xBD";
                ++i;
            }
        }
    }
    out += '"';
}

// At least the length appendJsonString gives `s`.
std::size_t jsonStringBound(std::string_view s) {
    std::size_t n = 2;
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        n += c == '"' || c == '\\' ? 2 : c < 0x20 ? 6 : c >= 0x80 ? 3 : 1;
    }
    return n;
}

}  // namespace

// Written directly rather than as a JSON tree: a dense text has hundreds of thousands of findings,
// and a tree of them costs several hundred bytes each.
std::string DetectService::renderFindings(std::string_view text, const std::vector<detect::Finding>& findings) {
    // UTF-16 offsets counted on the way: findings come sorted and apart, so the count only moves on
    // (and starts over for the odd one that does not), with no table of offsets beside the answer.
    std::size_t bytePos = 0, unitPos = 0;
    auto units = [&](std::size_t target) {
        target = std::min(target, text.size());
        if (target < bytePos) bytePos = unitPos = 0;
        for (; bytePos < target; ++bytePos) {
            const auto c = static_cast<unsigned char>(text[bytePos]);
            if ((c & 0xC0) != 0x80) unitPos += (c >= 0xF0) ? 2 : 1;  // a four-byte form is a surrogate pair
        }
        return unitPos;
    };
    // Reserved at its full size up front: growing a string of tens of MB doubles it for a moment.
    const std::size_t digits = std::to_string(text.size()).size();
    std::size_t size = 64;
    for (const auto& f : findings) {
        size += 80 + 2 * digits + jsonStringBound(detect::labelName(f.entry->label)) + jsonStringBound(f.entry->id) +
                jsonStringBound(text.substr(f.start, f.end - f.start));
    }
    std::string out;
    out.reserve(size);
    out += "{\"entities\":[";
    char score[16];
    for (std::size_t i = 0; i < findings.size(); ++i) {
        const auto& f = findings[i];
        if (i > 0) out += ',';
        const std::size_t start = units(f.start);
        out += "{\"end\":";
        out += std::to_string(units(f.end));
        out += ",\"label\":";
        appendJsonString(out, detect::labelName(f.entry->label));
        out += ",\"score\":";
        const int hundredths = static_cast<int>(f.score * 100 + 0.5);
        std::snprintf(score, sizeof score, "%d.%02d", hundredths / 100, hundredths % 100);
        out += score;
        out += ",\"start\":";
        out += std::to_string(start);
        out += ",\"text\":";
        appendJsonString(out, text.substr(f.start, f.end - f.start));
        out += ",\"type\":";
        appendJsonString(out, f.entry->id);
        out += '}';
    }
    out += "],\"status\":";
    out += findings.empty() ? "\"clean\"" : "\"found\"";
    out += '}';
    return out;
}

bool jsonDepthWithin(std::string_view json, std::size_t limit) {
    std::size_t depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < json.size(); ++i) {
        const char c = json[i];
        if (inString) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

Reply DetectService::detect(std::string_view body) const { return detect(body, detect::NeverStop()); }

Reply DetectService::detect(std::string_view body, const detect::StopSignal& clientGone) const {
    return runDetect(body, clientGone, nullptr);
}

Reply DetectService::detectBody(std::string body, const detect::StopSignal& clientGone) const {
    return runDetect(body, clientGone, &body);
}

Reply DetectService::runDetect(std::string_view body, const detect::StopSignal& clientGone, std::string* owned) const {
    if (body.size() > MAX_BODY_BYTES) return error(413, "request body too large");
    if (!jsonDepthWithin(body, MAX_JSON_DEPTH)) return error(400, "JSON nested too deeply");
    auto json = parseBody(body);
    // The parsed text is all that is needed from here on.
    if (owned) std::string().swap(*owned);
    if (json.is_discarded()) return error(400, "invalid JSON");
    if (!json.is_object()) return error(400, "the body must be a JSON object");
    auto text = json.find("text");
    if (text == json.end()) return error(400, "missing \"text\"");
    if (!text->is_string()) return error(400, "\"text\" must be a string");
    const std::string& value = text->get_ref<const std::string&>();
    if (!detect::isValidUtf8(value)) return error(400, "\"text\" is not valid UTF-8");
    const auto detector = waitForDetector();
    if (!detector) return error(503, "the detector is still loading");
    const RequestBudget budget(clientGone);
    auto findings = detector->detect(value, budget);
    if (!findings) return error(503, budget.exceeded() ? "detection took too long" : "client went away");
    return {200, renderFindings(value, *findings)};
}

Reply DetectService::postSession(std::string_view body) {
    if (body.size() > MAX_BODY_BYTES) return error(413, "request body too large");
    if (!jsonDepthWithin(body, MAX_JSON_DEPTH)) return error(400, "JSON nested too deeply");
    auto json = parseBody(body);
    if (json.is_discarded() || !json.is_object()) return error(400, "invalid JSON");
    auto token = json.find("access_token");
    if (token == json.end() || !token->is_string() || token->get_ref<const std::string&>().empty()) {
        return error(400, "missing \"access_token\"");
    }
    session_.set(token->get<std::string>());
    auto& ref = token->get_ref<std::string&>();
    wipe(ref);
    return {200, R"({"status":"ok"})"};
}

Reply DetectService::deleteSession() {
    session_.clear();
    return {200, R"({"status":"ok"})"};
}

}  // namespace fl::engine
