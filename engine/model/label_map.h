#pragma once

// label2id.json: which output of the classifier is which label. The indices come from the file,
// so a re-exported model may order its outputs differently.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace fl::model {

struct LabelMap {
    std::size_t none = 0;      // "O": not a secret
    std::size_t apiKey = 0;    // "API_KEY"
    std::size_t password = 0;  // "PASSWORD"
};

// nullopt with `error` set unless the JSON object maps "O", "API_KEY" and "PASSWORD" (and nothing
// else) to distinct indices below `classes`.
std::optional<LabelMap> parseLabelMap(std::string_view json, std::size_t classes, std::string& error);

}  // namespace fl::model
