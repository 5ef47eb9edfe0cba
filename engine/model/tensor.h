#pragma once

// The values the interpreter passes between operators: a shape and the elements, row-major.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fl::model {

enum class ElementType { float32, int64 };

std::string_view elementTypeName(ElementType type);

struct Tensor {
    ElementType type = ElementType::float32;
    std::vector<std::int64_t> shape;
    std::vector<float> floats;        // used when type == float32
    std::vector<std::int64_t> ints;   // used when type == int64

    std::size_t elementCount() const { return type == ElementType::float32 ? floats.size() : ints.size(); }
};

// Largest tensor any operator may produce or read from the file, in elements (16 MiB of floats).
inline constexpr std::size_t MAX_TENSOR_ELEMENTS = std::size_t{1} << 22;

// Product of the dimensions; nullopt-like false when a dimension is negative or the product passes
// MAX_TENSOR_ELEMENTS, so no size computed from a file can overflow.
bool boundedElementCount(const std::vector<std::int64_t>& shape, std::size_t& count);

std::string shapeText(const std::vector<std::int64_t>& shape);

}  // namespace fl::model
