#include "engine/server/detect_service.h"

#include "engine/detect/text_offsets.h"
#include "runtime/bytes.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstring>

namespace fl::engine {
namespace {

// A /detect arriving while the database loads waits this long before it gets 503.
constexpr auto DETECTOR_WAIT = std::chrono::milliseconds(1500);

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

void DetectService::setDetector(std::unique_ptr<detect::SecretDetector> detector) {
    {
        std::lock_guard lock(readyMutex_);
        detector_ = std::move(detector);
        ready_.store(detector_ != nullptr);
    }
    readyChanged_.notify_all();
}

const detect::SecretDetector* DetectService::waitForDetector() const {
    std::unique_lock lock(readyMutex_);
    readyChanged_.wait_for(lock, DETECTOR_WAIT, [&] { return ready_.load(); });
    return detector_.get();
}

Reply DetectService::error(int status, std::string_view message) {
    return {status, nlohmann::json{{"error", message}}.dump()};
}

Reply DetectService::health() const {
    if (!ready()) return {503, R"({"status":"starting"})"};
    return {200, R"({"status":"ok"})"};
}

std::string DetectService::renderFindings(std::string_view text, const std::vector<detect::Finding>& findings) {
    std::vector<std::size_t> offsets;
    offsets.reserve(findings.size() * 2);
    for (const auto& f : findings) {
        offsets.push_back(f.start);
        offsets.push_back(f.end);
    }
    const auto units = detect::utf16Offsets(text, offsets);
    nlohmann::json entities = nlohmann::json::array();
    for (std::size_t i = 0; i < findings.size(); ++i) {
        const auto& f = findings[i];
        entities.push_back({
            {"label", detect::labelName(f.entry->label)},
            {"text", text.substr(f.start, f.end - f.start)},
            {"start", units[2 * i]},
            {"end", units[2 * i + 1]},
            {"type", f.entry->id},
            {"score", static_cast<double>(static_cast<int>(f.score * 100 + 0.5)) / 100.0},
        });
    }
    nlohmann::json reply{{"status", findings.empty() ? "clean" : "found"}, {"entities", std::move(entities)}};
    return reply.dump();
}

Reply DetectService::detect(std::string_view body) const {
    if (body.size() > MAX_BODY_BYTES) return error(413, "request body too large");
    auto json = nlohmann::json::parse(body, nullptr, false);
    if (json.is_discarded()) return error(400, "invalid JSON");
    if (!json.is_object()) return error(400, "the body must be a JSON object");
    auto text = json.find("text");
    if (text == json.end()) return error(400, "missing \"text\"");
    if (!text->is_string()) return error(400, "\"text\" must be a string");
    const std::string& value = text->get_ref<const std::string&>();
    if (!detect::isValidUtf8(value)) return error(400, "\"text\" is not valid UTF-8");
    const detect::SecretDetector* detector = waitForDetector();
    if (!detector) return error(503, "the detector is still loading");
    return {200, renderFindings(value, detector->detect(value))};
}

Reply DetectService::postSession(std::string_view body) {
    if (body.size() > MAX_BODY_BYTES) return error(413, "request body too large");
    auto json = nlohmann::json::parse(body, nullptr, false);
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
