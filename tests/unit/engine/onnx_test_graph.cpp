#include "onnx_test_graph.h"

#include <cstring>

namespace fl::model::testing {
namespace {

void declare(onnx::ValueInfoProto* info, const std::string& name, int elemType, const std::vector<std::int64_t>& dims) {
    info->set_name(name);
    auto* type = info->mutable_type()->mutable_tensor_type();
    type->set_elem_type(elemType);
    auto* shape = type->mutable_shape();
    for (std::int64_t d : dims) {
        auto* dim = shape->add_dim();
        if (d == BATCH) {
            dim->set_dim_param("batch");
        } else {
            dim->set_dim_value(d);
        }
    }
}

}  // namespace

OnnxTestGraph::OnnxTestGraph(std::int64_t opset) {
    proto_.set_ir_version(8);
    proto_.set_producer_name("tests");
    auto* set = proto_.add_opset_import();
    set->set_domain("");
    set->set_version(opset);
    proto_.mutable_graph()->set_name("test");
}

OnnxTestGraph& OnnxTestGraph::input(const std::string& name, int elemType, std::vector<std::int64_t> dims) {
    declare(proto_.mutable_graph()->add_input(), name, elemType, dims);
    return *this;
}

OnnxTestGraph& OnnxTestGraph::output(const std::string& name, int elemType, std::vector<std::int64_t> dims) {
    declare(proto_.mutable_graph()->add_output(), name, elemType, dims);
    return *this;
}

OnnxTestGraph& OnnxTestGraph::floats(const std::string& name, std::vector<std::int64_t> dims, std::vector<float> values, bool raw) {
    auto* t = proto_.mutable_graph()->add_initializer();
    t->set_name(name);
    t->set_data_type(onnx::TensorProto::FLOAT);
    for (auto d : dims) t->add_dims(d);
    if (raw) {
        std::string bytes(values.size() * sizeof(float), '\0');
        if (!values.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
        t->set_raw_data(bytes);
    } else {
        for (float v : values) t->add_float_data(v);
    }
    return *this;
}

OnnxTestGraph& OnnxTestGraph::ints(const std::string& name, std::vector<std::int64_t> dims, std::vector<std::int64_t> values) {
    auto* t = proto_.mutable_graph()->add_initializer();
    t->set_name(name);
    t->set_data_type(onnx::TensorProto::INT64);
    for (auto d : dims) t->add_dims(d);
    for (auto v : values) t->add_int64_data(v);
    return *this;
}

onnx::NodeProto& OnnxTestGraph::node(const std::string& op, std::vector<std::string> inputs, const std::string& output) {
    auto* n = proto_.mutable_graph()->add_node();
    n->set_op_type(op);
    n->set_name(op + "_" + output);
    for (auto& i : inputs) n->add_input(i);
    n->add_output(output);
    return *n;
}

void OnnxTestGraph::attr(onnx::NodeProto& node, const std::string& name, std::int64_t value) {
    auto* a = node.add_attribute();
    a->set_name(name);
    a->set_type(onnx::AttributeProto::INT);
    a->set_i(value);
}

void OnnxTestGraph::attr(onnx::NodeProto& node, const std::string& name, std::vector<std::int64_t> values) {
    auto* a = node.add_attribute();
    a->set_name(name);
    a->set_type(onnx::AttributeProto::INTS);
    for (auto v : values) a->add_ints(v);
}

void OnnxTestGraph::attr(onnx::NodeProto& node, const std::string& name, float value) {
    auto* a = node.add_attribute();
    a->set_name(name);
    a->set_type(onnx::AttributeProto::FLOAT);
    a->set_f(value);
}

std::string OnnxTestGraph::bytes() const { return proto_.SerializeAsString(); }

}  // namespace fl::model::testing
