#pragma once

// The operators the interpreter implements, with the attributes each one accepts. Every kernel
// checks the shapes and types it is given and returns an error text instead of reading out of
// bounds, whatever the model file declared.

#include "engine/model/tensor.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fl::model {

enum class OpKind { gather, transpose, conv, relu, reduceMax, gemm };

// nullopt for operators outside the allow-list.
std::optional<OpKind> opKindFromName(std::string_view opType);
std::string_view opName(OpKind op);

struct GatherParams {
    std::int64_t axis = 0;
};
struct TransposeParams {
    std::vector<std::int64_t> perm;  // empty: reverse the dimensions
};
// One spatial dimension: [batch, channels, length].
struct ConvParams {
    std::int64_t padBegin = 0, padEnd = 0;
    std::int64_t stride = 1, dilation = 1;
    std::int64_t kernel = 0;  // 0: taken from the weights
};
struct ReduceMaxParams {
    std::vector<std::int64_t> axes;  // empty: every axis
    bool keepDims = true;
};
struct GemmParams {
    float alpha = 1.0f, beta = 1.0f;
    bool transA = false, transB = false;
};

// Each returns an empty string on success, otherwise what is wrong. Optional inputs are null.
std::string gather(const Tensor& data, const Tensor& indices, const GatherParams& p, Tensor& out);
std::string transpose(const Tensor& input, const TransposeParams& p, Tensor& out);
std::string conv1d(const Tensor& input, const Tensor& weights, const Tensor* bias, const ConvParams& p, Tensor& out);
std::string relu(const Tensor& input, Tensor& out);  // `out` may be `input`
std::string reduceMax(const Tensor& input, const ReduceMaxParams& p, Tensor& out);
std::string gemm(const Tensor& a, const Tensor& b, const Tensor* c, const GemmParams& p, Tensor& out);

}  // namespace fl::model
