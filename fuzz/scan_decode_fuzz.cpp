// ferrowline-scan on arbitrary file bytes: whatever the chunking, decoding gives valid UTF-8 (and
// the same text), masks never split a character, the JSON report always parses, and data that is
// not text is reported only with --binary.

#include "engine/detect/text_offsets.h"
#include "engine/scan/scan_command.h"
#include "engine/scan/text_decoder.h"
#include "fuzz_detector.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::string whole, chunked;
    fl::scan::TextDecoder one;
    one.push(bytes, whole);
    one.finish(whole);
    // The first byte picks a chunk length, as reads of any size would cut the file.
    const std::size_t step = size == 0 ? 1 : 1 + static_cast<unsigned char>(bytes[0]) % 7;
    fl::scan::TextDecoder pieces;
    for (std::size_t at = 0; at < size; at += step) pieces.push(bytes.substr(at, step), chunked);
    pieces.finish(chunked);
    if (!fl::detect::isValidUtf8(whole)) fl::fuzz::broken("decoded text is not UTF-8");
    if (whole != chunked) fl::fuzz::broken("decoding depends on how the file was read");

    for (auto label : {fl::detect::Label::apiKey, fl::detect::Label::password}) {
        if (!fl::detect::isValidUtf8(fl::scan::maskSecret(whole, label))) fl::fuzz::broken("mask splits a character");
    }
    // Data judged binary is reported only with --binary: without it the findings are those with it, or none.
    std::size_t findings[2] = {0, 0};
    for (const bool binary : {false, true}) {
        std::istringstream in{std::string(bytes)};
        std::ostringstream out, err;
        std::vector<std::string> args{"--json"};
        if (binary) args.push_back("--binary");
        const int status = fl::scan::runScan(args, fl::fuzz::detector(), in, out, err);
        if (status != fl::scan::EXIT_CLEAN && status != fl::scan::EXIT_FOUND) fl::fuzz::broken("scan of standard input failed");
        const auto report = nlohmann::json::parse(out.str(), nullptr, false);
        if (report.is_discarded()) fl::fuzz::broken("report is not JSON");
        findings[binary] = report["findings"].size();
    }
    const bool binary = fl::scan::looksBinary(one.stats());
    if (binary ? findings[0] != 0 : findings[0] != findings[1]) fl::fuzz::broken("--binary decides what binary data reports");
    return 0;
}
