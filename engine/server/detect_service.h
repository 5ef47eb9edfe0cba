#pragma once

// The engine's HTTP endpoints as plain functions of (headers, body) -> (status, JSON body), so the
// rules are the same whatever server carries them.

#include "detection/engine_contract.h"
#include "engine/detect/secret_detector.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace fl::engine {

inline constexpr std::size_t MAX_BODY_BYTES = engine_contract::MAX_REQUEST_BYTES;
// Request bodies are flat objects; anything nested deeper is refused before it is parsed.
inline constexpr std::size_t MAX_JSON_DEPTH = 16;
inline constexpr std::chrono::milliseconds DETECT_CPU_BUDGET{2000};

// Whether the brackets and braces of `json` (outside strings) nest at most `limit` deep. One pass.
bool jsonDepthWithin(std::string_view json, std::size_t limit);

struct Reply {
    int status;
    std::string body;  // JSON
};

// The user's backend access token, held in memory only and wiped when replaced or withdrawn.
class SessionStore {
public:
    ~SessionStore();
    void set(std::string token);
    void clear();
    bool hasToken() const;

private:
    mutable std::mutex mutex_;
    std::string token_;
};

class DetectService {
public:
    explicit DetectService(std::string ipcToken);

    // Constant-time check of the request's token header value (absent = nullopt).
    bool authorized(const std::optional<std::string_view>& headerValue) const;

    // The detector arrives once its database is loaded; until then /health answers 503. A later
    // one (the same patterns with the model) replaces it; requests under way finish on the old one.
    void setDetector(std::shared_ptr<const detect::SecretDetector> detector);
    bool ready() const { return ready_.load(); }

    Reply health() const;
    Reply detect(std::string_view body) const;
    // The same, stopping once `clientGone` asks or the request has used DETECT_CPU_BUDGET of CPU
    // time (503): a text that would take longer is past any use to the agent.
    Reply detect(std::string_view body, const detect::StopSignal& clientGone) const;
    // The same for a body it owns, freed once parsed: a large text is then held once, not twice.
    Reply detectBody(std::string body, const detect::StopSignal& clientGone) const;
    Reply postSession(std::string_view body);
    Reply deleteSession();
    bool hasSession() const { return session_.hasToken(); }

    static Reply error(int status, std::string_view message);

    // Renders findings as the agent reads them: UTF-16 offsets, text order.
    static std::string renderFindings(std::string_view text, const std::vector<detect::Finding>& findings);

private:
    std::shared_ptr<const detect::SecretDetector> waitForDetector() const;
    Reply runDetect(std::string_view body, const detect::StopSignal& clientGone, std::string* owned) const;

    std::string ipcToken_;
    std::shared_ptr<const detect::SecretDetector> detector_;
    std::atomic<bool> ready_{false};
    mutable std::mutex readyMutex_;
    mutable std::condition_variable readyChanged_;
    SessionStore session_;
};

}  // namespace fl::engine
