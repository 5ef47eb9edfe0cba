/*
 * Reads the label-to-output JSON and returns the output index of each of the three labels, or
 * nullopt with a message naming the first rule broken.
 */
#include "engine/model/label_map.h"

#include <nlohmann/json.hpp>

#include <set>

namespace fl::model {

std::optional<LabelMap> parseLabelMap(std::string_view json, std::size_t classes, std::string& error) {
    // Parsing with exceptions off marks malformed text as discarded instead of throwing.
    const auto doc = nlohmann::json::parse(json.begin(), json.end(), nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
        error = "label map is not a JSON object";
        return std::nullopt;
    }
    // A size equal to `classes`, together with three required distinct names, leaves no room for
    // extra labels when `classes` is 3.
    if (doc.size() != classes) {
        error = "label map names " + std::to_string(doc.size()) + " labels for a model with " + std::to_string(classes) + " outputs";
        return std::nullopt;
    }
    LabelMap map;
    std::set<std::size_t> used;
    for (auto [name, into] : {std::pair<const char*, std::size_t*>{"O", &map.none}, {"API_KEY", &map.apiKey}, {"PASSWORD", &map.password}}) {
        const auto it = doc.find(name);
        // The `used` set rejects two labels that point at the same output.
        if (it == doc.end() || !it->is_number_integer() || it->get<std::int64_t>() < 0 ||
            it->get<std::int64_t>() >= static_cast<std::int64_t>(classes) || !used.insert(it->get<std::size_t>()).second) {
            error = std::string("label map has no valid, distinct index for \"") + name + "\"";
            return std::nullopt;
        }
        *into = it->get<std::size_t>();
    }
    return map;
}

}  // namespace fl::model
