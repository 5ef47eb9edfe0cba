/*
 * Names the element types, prints shapes as bracketed lists such as [2,3], and computes
 * overflow-checked element counts.
 */
#include "engine/model/tensor.h"

namespace fl::model {

std::string_view elementTypeName(ElementType type) {
    return type == ElementType::float32 ? "float" : "int64";
}

bool boundedElementCount(const std::vector<std::int64_t>& shape, std::size_t& count) {
    std::size_t n = 1;
    for (std::int64_t d : shape) {
        if (d < 0) return false;
        // Dividing before multiplying keeps n from overflowing. A zero dimension skips the test
        // and makes the product 0, and count is written only on success.
        if (d != 0 && n > MAX_TENSOR_ELEMENTS / static_cast<std::size_t>(d)) return false;
        n *= static_cast<std::size_t>(d);
    }
    if (n > MAX_TENSOR_ELEMENTS) return false;
    count = n;
    return true;
}

std::string shapeText(const std::vector<std::int64_t>& shape) {
    std::string out = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i) out += ",";
        out += std::to_string(shape[i]);
    }
    return out + "]";
}

}  // namespace fl::model
