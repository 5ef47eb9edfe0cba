/*
 * Reads and checks fields of a JSON value, keeping only the first failure as "path: message".
 * After a failure, each getter returns an empty or false value without looking, so a caller can
 * read every field and check ok() once. Nested readers merge their error through absorb.
 * normalizeSha256Hex lowercases a 64-character hex digest.
 */
#include "server/field_reader.h"

#include "secure_share/secret_encryption.h"

namespace fl::server {

FieldReader::FieldReader(const nlohmann::json& value, std::string path) : value_(value), path_(std::move(path)) {}

// For example, path_ "apps.0" and key "name" give "apps.0.name"; an empty path_ gives just "name".
std::string FieldReader::path(std::string_view key) const {
    if (path_.empty()) return std::string(key);
    return path_ + "." + std::string(key);
}

void FieldReader::fail(std::string_view field, std::string_view message) {
    // A first failure wins, so later calls leave error_ unchanged.
    if (!error_.empty()) return;
    error_ = field.empty() ? std::string(message) : std::string(field) + ": " + std::string(message);
}

void FieldReader::absorb(const FieldReader& nested) {
    // A nested reader's error is adopted only when this reader has none yet.
    if (error_.empty() && !nested.ok()) error_ = nested.error();
}

bool FieldReader::requireObject() {
    // A reader with an empty path reports itself as "body".
    if (!value_.is_object()) fail(path_.empty() ? "body" : path_, "must be a JSON object");
    return ok();
}

const nlohmann::json* FieldReader::find(std::string_view key) {
    // Returns null for a missing key, after a failure, or when the value is not an object. The
    // callers then report "is required".
    if (!ok() || !value_.is_object()) return nullptr;
    auto it = value_.find(std::string(key));
    if (it == value_.end()) return nullptr;
    return &*it;
}

std::string FieldReader::text(std::string_view key, std::size_t maxBytes, bool allowEmpty) {
    if (!ok()) return {};
    const auto* v = find(key);
    if (!v) {
        fail(path(key), "is required");
        return {};
    }
    if (!v->is_string()) {
        fail(path(key), "must be a string");
        return {};
    }
    const auto& s = v->get_ref<const std::string&>();
    // maxBytes counts bytes, not characters. Length is checked first, so an overlong string
    // reports its length even when it is empty-checked or invalid UTF-8.
    if (s.size() > maxBytes) {
        fail(path(key), "is longer than " + std::to_string(maxBytes) + " bytes");
        return {};
    }
    if (!allowEmpty && s.empty()) {
        fail(path(key), "must not be empty");
        return {};
    }
    if (!isValidUtf8(s)) {
        fail(path(key), "is not valid UTF-8");
        return {};
    }
    return s;
}

std::optional<std::string> FieldReader::optionalText(std::string_view key, std::size_t maxBytes) {
    if (!ok()) return std::nullopt;
    const auto* v = find(key);
    // A missing key or JSON null gives nullopt with no error. Any other value goes through text,
    // so a wrong type still fails.
    if (!v || v->is_null()) return std::nullopt;
    return text(key, maxBytes);
}

bool FieldReader::flag(std::string_view key) {
    if (!ok()) return false;
    const auto* v = find(key);
    if (!v) {
        fail(path(key), "is required");
        return false;
    }
    if (!v->is_boolean()) {
        fail(path(key), "must be true or false");
        return false;
    }
    return v->get<bool>();
}

std::optional<bool> FieldReader::optionalFlag(std::string_view key) {
    if (!ok()) return std::nullopt;
    const auto* v = find(key);
    // As with optionalText, only a missing key or null is silently absent.
    if (!v || v->is_null()) return std::nullopt;
    return flag(key);
}

const nlohmann::json* FieldReader::array(std::string_view key, std::size_t maxItems) {
    if (!ok()) return nullptr;
    const auto* v = find(key);
    if (!v) {
        fail(path(key), "is required");
        return nullptr;
    }
    if (!v->is_array()) {
        fail(path(key), "must be an array");
        return nullptr;
    }
    // maxItems limits only the top-level element count, not nested contents.
    if (v->size() > maxItems) {
        fail(path(key), "has more than " + std::to_string(maxItems) + " elements");
        return nullptr;
    }
    return v;
}

std::optional<std::string> normalizeSha256Hex(std::string_view text) {
    if (text.size() != 64) return std::nullopt;
    std::string out(text);
    for (auto& c : out) {
        // Upper-case A-F are lowered before the hex check, so the result is all lowercase. A
        // 63-character input or any non-hex character gives nullopt.
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        if (!hex) return std::nullopt;
    }
    return out;
}

}  // namespace fl::server
