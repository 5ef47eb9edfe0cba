// The browser channel's bytes as an extension (or anything that took its place) may send them:
// the reader refuses them or yields bounded messages, and a message the parser accepts is one
// whose fields keep their bounds.

#include "relay/native_messaging.h"
#include "relay/submission_protocol.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace fl::relay::native;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    // Fed in two pieces, as a pipe may deliver it.
    const std::size_t cut = size ? data[0] % (size + 1) : 0;
    MessageReader reader;
    reader.feed(bytes.substr(0, cut));
    reader.feed(bytes.substr(cut));
    while (reader.state() == MessageReader::State::complete) {
        const std::string message = reader.take();
        if (message.empty() || message.size() > MAX_INCOMING_BYTES) broken("message length");
        const auto parsed = parseRequest(message);
        if (const auto* request = std::get_if<Request>(&parsed)) {
            if (const auto* scan = std::get_if<ScanRequest>(request)) {
                if (scan->id.empty() || scan->id.size() > MAX_ID_BYTES || scan->text.size() > fl::relay::MAX_TEXT_BYTES)
                    broken("scan bounds");
                if (scan->trigger != "enter" && scan->trigger != "click") broken("trigger");
                // Whatever the agent hands back for it fits the browser's bound or is not sent.
                const auto answer = encodeAnswer(ScanAnswer{scan->id, ScanVerdict::replace, scan->text, {}});
                if (answer && answer->size() > MAX_OUTGOING_BYTES + LENGTH_SIZE) broken("answer bound");
            } else if (const auto* report = std::get_if<RemedyReport>(request)) {
                if (report->id.empty() || report->id.size() > MAX_ID_BYTES) broken("outcome bounds");
            } else if (std::get<Hello>(*request).extensionVersion.size() > MAX_VERSION_BYTES) {
                broken("hello bounds");
            }
        }
    }
    return 0;
}
