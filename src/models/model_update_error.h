#pragma once

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>

namespace fl {

// Why a model download, verification or installation failed. Each kind has a fixed name that
// telemetry carries; the description is for logs.
class ModelUpdateError : public std::runtime_error {
public:
    enum class Kind {
        extractionFailed,
        checksumMismatch,
        directoryUnavailable,
        integrityCheckFailed,
        missingModelInfo,
        missingPublicKey,
        signatureInvalid,
        manifestUnavailable,
        manifestMismatch,
        downgradeRefused,
        insecureDownload
    };

    static ModelUpdateError extractionFailed(std::int32_t exitCode, const std::string& detail = {});
    static ModelUpdateError checksumMismatch(std::string expected, std::string got);
    static ModelUpdateError directoryUnavailable(const std::string& underlying);
    static ModelUpdateError integrityCheckFailed(std::string file);
    static ModelUpdateError missingModelInfo();
    static ModelUpdateError missingPublicKey();
    static ModelUpdateError signatureInvalid();
    static ModelUpdateError manifestUnavailable();
    // The archive's own model_info.json names another version or channel than the manifest.
    static ModelUpdateError manifestMismatch(const std::string& detail);
    // The version is older than one installed before and no administrator pinned it.
    static ModelUpdateError downgradeRefused(const std::string& version, const std::string& floor);
    // An unsigned manifest pointing at an address other than https.
    static ModelUpdateError insecureDownload(const std::string& url);

    Kind kind() const { return kind_; }
    std::int32_t exitCode() const { return exitCode_; }
    const std::string& expected() const { return expected_; }
    const std::string& got() const { return got_; }
    const std::string& file() const { return file_; }
    // "ExtractionFailed", "ChecksumMismatch", ..., "IntegrityFailed_<file>".
    std::string telemetryName() const;

private:
    ModelUpdateError(Kind kind, const std::string& description) : std::runtime_error(description), kind_(kind) {}

    Kind kind_;
    std::int32_t exitCode_ = 0;
    std::string expected_;
    std::string got_;
    std::string file_;
};

// The telemetry name of any error: a ModelUpdateError's own, "Unknown" for everything else.
std::string modelErrorTelemetryName(const std::exception_ptr& error);

// Exit codes of the in-process extraction, in place of an unzip tool's.
namespace extraction_status {
inline constexpr std::int32_t UNREADABLE_ARCHIVE = 1;  // not a zip, or damaged
inline constexpr std::int32_t UNSAFE_ENTRY = 2;        // absolute path, "..", link, device, too large
inline constexpr std::int32_t WRITE_FAILED = 3;        // the extraction folder could not be written
}  // namespace extraction_status

}  // namespace fl
