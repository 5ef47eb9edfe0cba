#pragma once

// Reads fields of untrusted JSON with type and size checks. The first problem is kept as a
// message naming the field ("incidents[3].snippetHash: ..."); later reads return empty values, so
// a caller reads everything and checks ok() once.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace fl::server {

class FieldReader {
public:
    FieldReader(const nlohmann::json& value, std::string path);

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    void fail(std::string_view field, std::string_view message);
    // Carries a nested reader's error up.
    void absorb(const FieldReader& nested);

    // The value must be a JSON object; everything below assumes it.
    bool requireObject();

    std::string text(std::string_view key, std::size_t maxBytes, bool allowEmpty = true);
    // Absent or null gives nullopt.
    std::optional<std::string> optionalText(std::string_view key, std::size_t maxBytes);
    bool flag(std::string_view key);
    std::optional<bool> optionalFlag(std::string_view key);
    // An array of at most maxItems elements; nullptr (and an error) otherwise.
    const nlohmann::json* array(std::string_view key, std::size_t maxItems);

    std::string path(std::string_view key) const;

private:
    const nlohmann::json* find(std::string_view key);

    const nlohmann::json& value_;
    std::string path_;
    std::string error_;
};

// Lower-case 64-character hexadecimal (a SHA-256 in our usual form); upper case is folded.
std::optional<std::string> normalizeSha256Hex(std::string_view text);

}  // namespace fl::server
