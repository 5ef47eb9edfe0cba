/*
 * Builds the errors that model download, verification and installation throw, and maps them to
 * fixed telemetry names. Each static factory composes the description passed to std::runtime_error
 * and keeps the fields that kind reports through its accessors. `telemetryName` turns the kind
 * into a stable name, and `modelErrorTelemetryName` applies it to any captured exception, falling
 * back to "Unknown".
 */
#include "models/model_update_error.h"

namespace fl {

ModelUpdateError ModelUpdateError::extractionFailed(std::int32_t exitCode, const std::string& detail) {
    // The detail is joined with ": " only when it is non-empty, so extractionFailed(2) gives
    // "...failed with exit code 2" and extractionFailed(2, "x") gives "...exit code 2: x". The
    // code is also stored so callers can branch on it without parsing the text.
    ModelUpdateError e(Kind::extractionFailed, "Model archive extraction failed with exit code " +
                                                   std::to_string(exitCode) + (detail.empty() ? "" : ": " + detail));
    e.exitCode_ = exitCode;
    return e;
}

ModelUpdateError ModelUpdateError::checksumMismatch(std::string expected, std::string got) {
    // Both digests go into the message and are also kept separately for `expected()` and `got()`.
    ModelUpdateError e(Kind::checksumMismatch, "Model archive checksum mismatch (expected " + expected + ", got " + got + ")");
    e.expected_ = std::move(expected);
    e.got_ = std::move(got);
    return e;
}

ModelUpdateError ModelUpdateError::directoryUnavailable(const std::string& underlying) {
    return ModelUpdateError(Kind::directoryUnavailable, "Models directory unavailable: " + underlying);
}

ModelUpdateError ModelUpdateError::integrityCheckFailed(std::string file) {
    // The file name is kept because `telemetryName` builds its name from it.
    ModelUpdateError e(Kind::integrityCheckFailed, "Integrity check failed for " + file);
    e.file_ = std::move(file);
    return e;
}

ModelUpdateError ModelUpdateError::missingModelInfo() {
    return ModelUpdateError(Kind::missingModelInfo, "model_info.json missing from the model archive");
}

ModelUpdateError ModelUpdateError::missingPublicKey() {
    return ModelUpdateError(Kind::missingPublicKey, "Model verification key missing or invalid");
}

ModelUpdateError ModelUpdateError::signatureInvalid() {
    return ModelUpdateError(Kind::signatureInvalid, "Model archive signature is invalid");
}

ModelUpdateError ModelUpdateError::manifestUnavailable() {
    return ModelUpdateError(Kind::manifestUnavailable, "Model manifest unavailable");
}

ModelUpdateError ModelUpdateError::manifestMismatch(const std::string& detail) {
    return ModelUpdateError(Kind::manifestMismatch, "Model archive does not match its manifest: " + detail);
}

ModelUpdateError ModelUpdateError::downgradeRefused(const std::string& version, const std::string& floor) {
    return ModelUpdateError(Kind::downgradeRefused,
                            "Model " + version + " is older than " + floor + ", installed before; not installed");
}

ModelUpdateError ModelUpdateError::insecureDownload(const std::string& url) {
    return ModelUpdateError(Kind::insecureDownload, "Unsigned model manifest with a download address that is not https: " + url);
}

std::string ModelUpdateError::telemetryName() const {
    switch (kind_) {
        case Kind::extractionFailed: return "ExtractionFailed";
        case Kind::checksumMismatch: return "ChecksumMismatch";
        case Kind::directoryUnavailable: return "DirectoryUnavailable";
        // This is the only kind whose name varies: integrityCheckFailed("model.onnx") reports
        // "IntegrityFailed_model.onnx", so the file shows up in telemetry.
        case Kind::integrityCheckFailed: return "IntegrityFailed_" + file_;
        case Kind::missingModelInfo: return "MissingModelInfo";
        case Kind::missingPublicKey: return "MissingPublicKey";
        case Kind::signatureInvalid: return "SignatureInvalid";
        case Kind::manifestUnavailable: return "ManifestUnavailable";
        case Kind::manifestMismatch: return "ManifestMismatch";
        case Kind::downgradeRefused: return "DowngradeRefused";
        case Kind::insecureDownload: return "InsecureDownload";
    }
    // Every enumerator returns inside the switch, so this is reached only when `kind_` holds a
    // value outside the enum.
    return "Unknown";
}

std::string modelErrorTelemetryName(const std::exception_ptr& error) {
    try {
        // A null pointer skips the rethrow and falls through to "Unknown". Any exception type
        // other than ModelUpdateError is caught by the empty handler and also ends up as
        // "Unknown".
        if (error) std::rethrow_exception(error);
    } catch (const ModelUpdateError& e) {
        return e.telemetryName();
    } catch (...) {
    }
    return "Unknown";
}

}  // namespace fl
