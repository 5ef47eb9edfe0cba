#pragma once

// One detection in a scanned text, as the local secret rules and the engine's "/detect" answer
// report it.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace fl {

struct Entity {
    std::string label;  // the entity type name, matched by policies
    std::string text;   // the matched substring (UTF-8)
    // Offsets in the scanned text, in UTF-16 code units; `end` is exclusive.
    std::int64_t start = 0;
    std::int64_t end = 0;

    bool operator==(const Entity&) const = default;
};

// Strict coding: every key required, strings as strings and offsets as integers; decoding throws
// nlohmann::json::exception otherwise.
inline void to_json(nlohmann::json& j, const Entity& e) {
    j = nlohmann::json{{"label", e.label}, {"text", e.text}, {"start", e.start}, {"end", e.end}};
}

inline void from_json(const nlohmann::json& j, Entity& e) {
    const auto string = [&j](const char* key) -> const std::string& {
        const auto& v = j.at(key);
        if (!v.is_string()) throw nlohmann::json::type_error::create(302, std::string(key) + " is not a string", &j);
        return v.get_ref<const std::string&>();
    };
    const auto integer = [&j](const char* key) {
        const auto& v = j.at(key);
        if (!v.is_number_integer()) {
            throw nlohmann::json::type_error::create(302, std::string(key) + " is not an integer", &j);
        }
        return v.get<std::int64_t>();
    };
    e.label = string("label");
    e.text = string("text");
    e.start = integer("start");
    e.end = integer("end");
}

}  // namespace fl
