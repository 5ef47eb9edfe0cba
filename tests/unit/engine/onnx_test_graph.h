#pragma once

// Builds small ONNX models in memory for the interpreter's tests.

#include <onnx/onnx_pb.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace fl::model::testing {

constexpr std::int64_t BATCH = -1;  // a dynamic dimension in declared shapes

class OnnxTestGraph {
public:
    explicit OnnxTestGraph(std::int64_t opset = 13);

    OnnxTestGraph& input(const std::string& name, int elemType, std::vector<std::int64_t> dims);
    OnnxTestGraph& output(const std::string& name, int elemType, std::vector<std::int64_t> dims);
    OnnxTestGraph& floats(const std::string& name, std::vector<std::int64_t> dims, std::vector<float> values, bool raw = false);
    OnnxTestGraph& ints(const std::string& name, std::vector<std::int64_t> dims, std::vector<std::int64_t> values);
    onnx::NodeProto& node(const std::string& op, std::vector<std::string> inputs, const std::string& output);

    static void attr(onnx::NodeProto& node, const std::string& name, std::int64_t value);
    static void attr(onnx::NodeProto& node, const std::string& name, std::vector<std::int64_t> values);
    static void attr(onnx::NodeProto& node, const std::string& name, float value);

    onnx::ModelProto& proto() { return proto_; }
    std::string bytes() const;

private:
    onnx::ModelProto proto_;
};

}  // namespace fl::model::testing
