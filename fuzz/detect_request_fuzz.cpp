// The /detect and /auth/session bodies as any peer with the token may send them: every answer is
// one of the contract's statuses with a JSON body, and nothing throws.

#include "engine/server/detect_service.h"
#include "fuzz_detector.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::unique_ptr<fl::engine::DetectService> service = [] {
        auto s = std::make_unique<fl::engine::DetectService>(std::string(64, 'a'));
        s->setDetector(fl::fuzz::detector().withScorer(nullptr));
        return s;
    }();
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const auto detected = service->detect(body);
    for (const auto& reply : {detected, service->postSession(body)}) {
        if (reply.status != 200 && reply.status != 400 && reply.status != 413) fl::fuzz::broken("unexpected status");
        if (nlohmann::json::parse(reply.body, nullptr, false).is_discarded()) fl::fuzz::broken("answer is not JSON");
        // Accepted bodies are one JSON object and nothing after it but white space; JSON has no raw NUL.
        if (reply.status == 200) {
            const auto end = body.find_last_not_of(" \t\r\n");
            if (body.find('\0') != std::string_view::npos || end == std::string_view::npos || body[end] != '}') {
                fl::fuzz::broken("a body with something after its JSON value was accepted");
            }
        }
    }
    // The listener's path, which frees the body once parsed, answers the same.
    const auto owned = service->detectBody(std::string(body), fl::detect::NeverStop());
    if (owned.status != detected.status || owned.body != detected.body) fl::fuzz::broken("an owned body is answered differently");
    service->deleteSession();
    return 0;
}
