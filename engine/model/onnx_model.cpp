/*
 * Loads an ONNX classifier graph from a file and runs it with a built-in interpreter.
 * OnnxModel::load checks the file size and reads the file, parse decodes the protobuf, and
 * OnnxModelLoader::build runs a fixed sequence of checks, stopping at the first one that fails.
 * Every value gets an integer slot: initializers come first, then the single input, then one slot
 * per node output in file order. Because node k always writes slot inputSlot_+1+k, run can keep
 * all values in flat arrays indexed by slot. run executes only the nodes the output needs, charges
 * each node against a work budget per batch row, and frees each intermediate value after its last
 * reader.
 */
#include "engine/model/onnx_model.h"

#include <onnx/onnx_pb.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <set>

namespace fl::model {

// Turns a parsed ModelProto into an OnnxModel, refusing whatever the interpreter does not know.
class OnnxModelLoader {
public:
    // The order matters because each step reads slots_ as earlier steps left it. Inputs are
    // declared after initializers, nodes after the input, and the release plan and trial run come
    // only once the output slot is known.
    static std::unique_ptr<OnnxModel> build(const onnx::ModelProto& proto, std::string& error);

private:
    bool checkHeader(const onnx::ModelProto& proto);
    bool addInitializer(const onnx::TensorProto& t);
    bool declareInput(const onnx::GraphProto& graph);
    bool addNode(const onnx::NodeProto& n);
    bool readAttributes(const onnx::NodeProto& n, OnnxModel::Node& node);
    bool declareOutput(const onnx::GraphProto& graph);
    void planReleases();
    bool trialRun();
    // Records the message and returns false, so each check can end with `return fail(...)`. Only
    // the first failure is kept, because build stops stepping as soon as one step returns false.
    bool fail(std::string message) {
        error_ = std::move(message);
        return false;
    }

    // Built with new because OnnxModel's constructor is private and only this friend class can
    // call it. The loader owns the model until build hands it to the caller.
    std::unique_ptr<OnnxModel> model_{new OnnxModel()};
    // Maps value names to slot numbers. It is used to refuse duplicate names and to resolve node
    // inputs. A name missing here when a node reads it means nothing earlier defined it.
    std::map<std::string, int> slots_;
    std::string error_;
};

namespace {

// Converts declared dimensions to numbers. Example: dims [unset, 64] become [-1, 64], and a
// symbolic first dimension without a value also becomes -1. A zero or negative value, or an unset
// dimension after the first, is refused.
bool readShape(const onnx::ValueInfoProto& info, std::vector<std::int64_t>& shape, std::string& error) {
    const auto& type = info.type().tensor_type();
    if (!type.has_shape()) {
        error = "'" + info.name() + "' declares no shape";
        return false;
    }
    shape.clear();
    for (int i = 0; i < type.shape().dim_size(); ++i) {
        const auto& dim = type.shape().dim(i);
        if (dim.has_dim_value() && dim.dim_value() > 0) {
            shape.push_back(dim.dim_value());
        } else if (i == 0 && !dim.has_dim_value()) {
            shape.push_back(-1);  // the batch
        } else {
            error = "'" + info.name() + "' has an unsupported dimension " + std::to_string(i);
            return false;
        }
    }
    return true;
}

// Attribute values stay small in a model of this kind; the cap keeps every later computation
// comfortably away from overflow.
constexpr std::int64_t MAX_ATTRIBUTE_VALUE = 4096;

// Both bounds are inclusive. The upper bound defaults to MAX_ATTRIBUTE_VALUE.
bool inRange(std::int64_t v, std::int64_t lo, std::int64_t hi = MAX_ATTRIBUTE_VALUE) { return v >= lo && v <= hi; }

}  // namespace

// Every operator-set import must name the default domain at REQUIRED_OPSET. defaultDomain only
// records that at least one import exists.
bool OnnxModelLoader::checkHeader(const onnx::ModelProto& proto) {
    // Files from exporters of the last several years; IR 3 is the first with operator sets.
    if (proto.ir_version() < 3 || proto.ir_version() > 10) {
        return fail("IR version " + std::to_string(proto.ir_version()) + " is not supported");
    }
    bool defaultDomain = false;
    for (const auto& opset : proto.opset_import()) {
        if (opset.domain() != "" && opset.domain() != "ai.onnx") {
            return fail("operator set domain '" + opset.domain() + "' is not allowed");
        }
        if (opset.version() != REQUIRED_OPSET) {
            return fail("operator set version " + std::to_string(opset.version()) + " is not supported (expected " +
                        std::to_string(REQUIRED_OPSET) + ")");
        }
        defaultDomain = true;
    }
    if (!defaultDomain) return fail("model imports no operator set");
    if (proto.functions_size() > 0) return fail("model-local functions are not allowed");
    if (!proto.has_graph() || proto.graph().node_size() == 0) return fail("model file truncated or not an ONNX model (no graph)");
    if (proto.graph().sparse_initializer_size() > 0) return fail("sparse initializers are not allowed");
    return true;
}

// The initializer's slot is its index in constants_, which lets run point slots [0,
// constants_.size()) straight at the stored tensors.
bool OnnxModelLoader::addInitializer(const onnx::TensorProto& t) {
    const std::string what = "initializer '" + t.name() + "'";
    if (t.name().empty()) return fail("an initializer has no name");
    if (slots_.count(t.name())) return fail(what + " is defined twice");
    if (t.data_location() == onnx::TensorProto::EXTERNAL || t.external_data_size() > 0) {
        return fail(what + " uses external data, which is not allowed");
    }
    if (t.has_segment()) return fail(what + " is segmented, which is not allowed");
    Tensor tensor;
    tensor.shape.assign(t.dims().begin(), t.dims().end());
    std::size_t count = 0;
    if (!boundedElementCount(tensor.shape, count)) return fail(what + " has invalid or too large dimensions " + shapeText(tensor.shape));

    const std::string& raw = t.raw_data();
    // Requires the raw byte length to be exact. Example: a [2, 3] float tensor needs 6 * 4 = 24
    // bytes.
    auto fromRaw = [&](auto& values, std::size_t elementSize) {
        if (raw.size() != count * elementSize) return false;
        values.resize(count);
        if (count) std::memcpy(values.data(), raw.data(), raw.size());  // ONNX stores little-endian, as we run
        return true;
    };
    bool sized = false;
    if (t.data_type() == onnx::TensorProto::FLOAT) {
        tensor.type = ElementType::float32;
        // Raw data is used when present or when the typed field is empty, and in that case the
        // typed field must also be empty. A tensor carrying both forms is refused. A zero-element
        // tensor with neither form passes, since 0 bytes equals 0 * 4.
        if (!raw.empty() || t.float_data_size() == 0) {
            sized = t.float_data_size() == 0 && fromRaw(tensor.floats, sizeof(float));
        } else {
            // The typed-field path needs exactly one entry per element.
            sized = static_cast<std::size_t>(t.float_data_size()) == count;
            tensor.floats.assign(t.float_data().begin(), t.float_data().end());
        }
    } else if (t.data_type() == onnx::TensorProto::INT64) {
        tensor.type = ElementType::int64;
        if (!raw.empty() || t.int64_data_size() == 0) {
            sized = t.int64_data_size() == 0 && fromRaw(tensor.ints, sizeof(std::int64_t));
        } else {
            sized = static_cast<std::size_t>(t.int64_data_size()) == count;
            tensor.ints.assign(t.int64_data().begin(), t.int64_data().end());
        }
    } else {
        return fail(what + " has an unsupported element type " + std::to_string(t.data_type()));
    }
    if (!sized) return fail(what + " holds data of a different size than its dimensions " + shapeText(tensor.shape));
    // Only float data is checked for NaN and infinity; int64 values pass as stored.
    if (tensor.type == ElementType::float32) {
        for (float v : tensor.floats) {
            if (!std::isfinite(v)) return fail(what + " holds a value that is not finite");
        }
    }
    slots_[t.name()] = static_cast<int>(model_->constants_.size());
    model_->constants_.push_back(std::move(tensor));
    return true;
}

// Graph inputs that name an initializer are skipped. Exactly one real input must remain, and it
// must be an int64 tensor.
bool OnnxModelLoader::declareInput(const onnx::GraphProto& graph) {
    const onnx::ValueInfoProto* input = nullptr;
    for (const auto& info : graph.input()) {
        if (slots_.count(info.name())) continue;  // older exporters list initializers as inputs too
        if (input) return fail("model has more than one input");
        input = &info;
    }
    if (!input) return fail("model declares no input");
    if (!input->type().has_tensor_type() || input->type().tensor_type().elem_type() != onnx::TensorProto::INT64) {
        return fail("input '" + input->name() + "' must be an int64 tensor");
    }
    std::string problem;
    // The shape must have at least one dimension because trialRun and run read shape[0] as the
    // batch.
    if (!readShape(*input, model_->inputShape_, problem)) return fail("input " + problem);
    if (model_->inputShape_.empty()) return fail("input '" + input->name() + "' must have at least one dimension");
    model_->inputName_ = input->name();
    // The input takes the slot just after the constants, and slotCount_ starts past it. This makes
    // node outputs begin at inputSlot_+1, the offset that planReleases and run subtract.
    model_->inputSlot_ = static_cast<int>(model_->constants_.size());
    slots_[input->name()] = model_->inputSlot_;
    model_->slotCount_ = model_->inputSlot_ + 1;
    return true;
}

// Every attribute present must be recognised for its node's operator, or the model is refused.
// Attributes that are absent keep the values the Node was initialised with.
bool OnnxModelLoader::readAttributes(const onnx::NodeProto& n, OnnxModel::Node& node) {
    const std::string where = std::string(opName(node.op)) + " node '" + n.name() + "'";
    auto bad = [&](const onnx::AttributeProto& a) { return fail("attribute '" + a.name() + "' of " + where + " is not supported or out of range"); };
    for (const auto& a : n.attribute()) {
        if (!a.ref_attr_name().empty()) return bad(a);
        const bool isInt = a.type() == onnx::AttributeProto::INT;
        const bool isInts = a.type() == onnx::AttributeProto::INTS;
        const bool isFloat = a.type() == onnx::AttributeProto::FLOAT;
        // Accepts only a one-element list, a single spatial axis, with its value between lo and
        // MAX_ATTRIBUTE_VALUE.
        auto oneInt = [&](std::int64_t lo, std::int64_t& into) {
            if (!isInts || a.ints_size() != 1 || !inRange(a.ints(0), lo)) return false;
            into = a.ints(0);
            return true;
        };
        bool ok = false;
        switch (node.op) {
            case OpKind::gather:
                if (a.name() == "axis" && isInt && inRange(a.i(), -8, 8)) { node.gather.axis = a.i(); ok = true; }
                break;
            case OpKind::transpose:
                if (a.name() == "perm" && isInts && a.ints_size() <= 8) {
                    ok = true;
                    // Each entry is range-checked on its own. The list is stored even when a check
                    // fails, but the model is refused in that case.
                    for (auto v : a.ints()) ok = ok && inRange(v, 0, 7);
                    node.transpose.perm.assign(a.ints().begin(), a.ints().end());
                }
                break;
            case OpKind::conv:
                // Conv accepts only NOTSET padding, group 1, single-axis kernel, stride and
                // dilation, and exactly one begin and one end pad, each between 0 and
                // MAX_ATTRIBUTE_VALUE.
                if (a.name() == "auto_pad") ok = a.type() == onnx::AttributeProto::STRING && a.s() == "NOTSET";
                else if (a.name() == "group") ok = isInt && a.i() == 1;
                else if (a.name() == "kernel_shape") ok = oneInt(1, node.conv.kernel);
                else if (a.name() == "strides") ok = oneInt(1, node.conv.stride);
                else if (a.name() == "dilations") ok = oneInt(1, node.conv.dilation);
                else if (a.name() == "pads" && isInts && a.ints_size() == 2 && inRange(a.ints(0), 0) && inRange(a.ints(1), 0)) {
                    node.conv.padBegin = a.ints(0);
                    node.conv.padEnd = a.ints(1);
                    ok = true;
                }
                break;
            case OpKind::relu: break;
            case OpKind::reduceMax:
                if (a.name() == "keepdims" && isInt && inRange(a.i(), 0, 1)) { node.reduceMax.keepDims = a.i() == 1; ok = true; }
                else if (a.name() == "axes" && isInts && a.ints_size() <= 8) {
                    ok = true;
                    for (auto v : a.ints()) ok = ok && inRange(v, -8, 7);
                    node.reduceMax.axes.assign(a.ints().begin(), a.ints().end());
                }
                break;
            case OpKind::gemm:
                if ((a.name() == "alpha" || a.name() == "beta") && isFloat && std::isfinite(a.f())) {
                    (a.name() == "alpha" ? node.gemm.alpha : node.gemm.beta) = a.f();
                    ok = true;
                } else if ((a.name() == "transA" || a.name() == "transB") && isInt && inRange(a.i(), 0, 1)) {
                    (a.name() == "transA" ? node.gemm.transA : node.gemm.transB) = a.i() == 1;
                    ok = true;
                }
                break;
        }
        // Any attribute no case accepted ends up here, including every attribute on a Relu node,
        // since that case never sets ok.
        if (!ok) return bad(a);
    }
    return true;
}

// A node's inputs are resolved only against values defined before it, so the file must already
// list nodes in topological order; a forward reference is refused.
bool OnnxModelLoader::addNode(const onnx::NodeProto& n) {
    if (n.domain() != "" && n.domain() != "ai.onnx") return fail("operator domain '" + n.domain() + "' is not allowed");
    const auto op = opKindFromName(n.op_type());
    if (!op) return fail("operator '" + n.op_type() + "' is not allowed");
    OnnxModel::Node node{*op, n.name(), {}, -1, {}, true, {}, {}, {}, {}, {}};
    const std::string where = n.op_type() + " node '" + n.name() + "'";

    // Gather takes exactly two inputs, Conv and Gemm take two plus an optional bias, and the
    // others take one. Example: Gemm with inputs [A, B, ""] stores -1 for the absent bias.
    int required = 1, optional = 0;
    switch (*op) {
        case OpKind::gather: required = 2; break;
        case OpKind::conv:
        case OpKind::gemm: required = 2; optional = 1; break;
        default: break;
    }
    if (n.input_size() < required || n.input_size() > required + optional) return fail(where + " has the wrong number of inputs");
    for (int i = 0; i < n.input_size(); ++i) {
        const std::string& name = n.input(i);
        if (name.empty() && i >= required) {
            node.inputs.push_back(-1);
            continue;
        }
        const auto found = slots_.find(name);
        if (found == slots_.end()) return fail(where + " uses '" + name + "', which is not defined before it");
        node.inputs.push_back(found->second);
    }
    if (n.output_size() != 1 || n.output(0).empty()) return fail(where + " must have exactly one output");
    // A name already used by an initializer, the input or an earlier node is refused, so every
    // slot has exactly one producer.
    if (slots_.count(n.output(0))) return fail("value '" + n.output(0) + "' is defined twice");
    if (!readAttributes(n, node)) return false;
    // The slot is allocated only after the attributes pass, so slot numbers stay consecutive with
    // node positions.
    node.output = model_->slotCount_++;
    slots_[n.output(0)] = node.output;
    model_->nodes_.push_back(std::move(node));
    return true;
}

// The output must be a float tensor produced by a node. A slot at or below inputSlot_ would be an
// initializer or the input itself.
bool OnnxModelLoader::declareOutput(const onnx::GraphProto& graph) {
    if (graph.output_size() != 1) return fail("model must have exactly one output");
    const auto& info = graph.output(0);
    if (!info.type().has_tensor_type() || info.type().tensor_type().elem_type() != onnx::TensorProto::FLOAT) {
        return fail("output '" + info.name() + "' must be a float tensor");
    }
    const auto found = slots_.find(info.name());
    if (found == slots_.end() || found->second <= model_->inputSlot_) return fail("output '" + info.name() + "' is not computed by any node");
    std::string problem;
    if (!readShape(info, model_->outputShape_, problem)) return fail("output " + problem);
    model_->outputName_ = info.name();
    model_->outputSlot_ = found->second;
    return true;
}

// Intermediate values are freed after their last reader, so a run holds two or three of them at a
// time and the allocator hands the same memory back on the next run.
void OnnxModelLoader::planReleases() {
    auto& nodes = model_->nodes_;
    // Only what the output depends on is ever computed: walk back from it.
    const int firstNodeSlot = model_->inputSlot_ + 1;
    // needed is indexed by node position, and slot s belongs to node s - firstNodeSlot. A single
    // backward pass is enough because inputs always come from earlier nodes. Example: with nodes
    // A, B, C and the output C reading only A, B stays unneeded and is never run.
    std::vector<bool> needed(nodes.size(), false);
    needed[static_cast<std::size_t>(model_->outputSlot_ - firstNodeSlot)] = true;
    for (std::size_t k = nodes.size(); k-- > 0;) {
        if (!needed[k]) continue;
        for (int slot : nodes[k].inputs) {
            if (slot >= firstNodeSlot) needed[static_cast<std::size_t>(slot - firstNodeSlot)] = true;
        }
    }
    for (std::size_t k = 0; k < nodes.size(); ++k) nodes[k].needed = needed[k];
    // For each intermediate slot, records the last needed node that reads it. k only grows, so a
    // later reader overwrites an earlier one. Initializers and the input are never freed.
    std::map<int, std::size_t> lastReader;
    for (std::size_t k = 0; k < nodes.size(); ++k) {
        if (!nodes[k].needed) continue;
        for (int slot : nodes[k].inputs) {
            if (slot > model_->inputSlot_) lastReader[slot] = k;
        }
    }
    // The output slot is never released, because run moves it out after the loop.
    for (const auto& [slot, k] : lastReader) {
        if (slot != model_->outputSlot_) nodes[k].lastUseOf.push_back(slot);
    }
}

// Runs the graph once on zero ids of the declared shape, with a batch of 1. This applies the
// operators' shape checks and the work budget at load time.
bool OnnxModelLoader::trialRun() {
    Tensor input;
    input.type = ElementType::int64;
    input.shape = model_->inputShape_;
    if (input.shape[0] == -1) input.shape[0] = 1;
    std::size_t count = 0;
    if (!boundedElementCount(input.shape, count)) return fail("input shape " + shapeText(input.shape) + " is too large");
    input.ints.assign(count, 0);
    Tensor output;
    std::string problem;
    if (!model_->run(input, output, problem)) return fail("model does not run on its declared input: " + problem);
    const auto& declared = model_->outputShape_;
    bool matches = output.shape.size() == declared.size();
    for (std::size_t i = 0; matches && i < declared.size(); ++i) {
        // A -1 dimension must match the trial batch of 1. Example: declared [-1, 3] accepts a
        // computed [1, 3] but refuses [3].
        matches = declared[i] == -1 ? output.shape[i] == input.shape[0] : output.shape[i] == declared[i];
    }
    if (!matches) return fail("model computes an output of shape " + shapeText(output.shape) + ", not the declared " + shapeText(declared));
    return true;
}

std::unique_ptr<OnnxModel> OnnxModelLoader::build(const onnx::ModelProto& proto, std::string& error) {
    OnnxModelLoader loader;
    bool ok = loader.checkHeader(proto);
    const auto& graph = proto.graph();
    for (int i = 0; ok && i < graph.initializer_size(); ++i) ok = loader.addInitializer(graph.initializer(i));
    ok = ok && loader.declareInput(graph);
    for (int i = 0; ok && i < graph.node_size(); ++i) ok = loader.addNode(graph.node(i));
    ok = ok && loader.declareOutput(graph);
    // planReleases needs the output slot from declareOutput, and trialRun needs the needed flags
    // and release lists that planReleases sets.
    if (ok) loader.planReleases();
    ok = ok && loader.trialRun();
    if (!ok) {
        error = loader.error_;
        return nullptr;
    }
    // Ownership passes to the caller. On any failure the partly built model is destroyed along
    // with the loader.
    return std::move(loader.model_);
}

// The size cap is checked before parsing, and it also keeps the size within the int that
// ParseFromArray takes. Empty input is refused before the parser sees it.
std::unique_ptr<OnnxModel> OnnxModel::parse(std::string_view bytes, std::string& error) {
    if (bytes.size() > MAX_MODEL_FILE_BYTES) {
        error = "model file is larger than " + std::to_string(MAX_MODEL_FILE_BYTES >> 20) + " MiB";
        return nullptr;
    }
    onnx::ModelProto proto;
    if (bytes.empty() || !proto.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
        error = "model file truncated or not an ONNX model";
        return nullptr;
    }
    return OnnxModelLoader::build(proto, error);
}

// The size is taken from the file system first, so an oversized file is refused without reading
// it. A short read fails rather than parsing a zero-padded buffer.
std::unique_ptr<OnnxModel> OnnxModel::load(const std::filesystem::path& path, std::string& error) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) {
        error = "cannot read " + path.string() + ": " + ec.message();
        return nullptr;
    }
    if (size > MAX_MODEL_FILE_BYTES) {
        error = "model file is larger than " + std::to_string(MAX_MODEL_FILE_BYTES >> 20) + " MiB";
        return nullptr;
    }
    std::ifstream in(path, std::ios::binary);
    std::string bytes(static_cast<std::size_t>(size), '\0');
    if (!in.read(bytes.data(), static_cast<std::streamsize>(size))) {
        error = "cannot read " + path.string();
        return nullptr;
    }
    return parse(bytes, error);
}

namespace {

// Counts in double so that products of large dimensions cannot overflow. A negative dimension
// counts as 0, and a null tensor counts as 0.
double elements(const Tensor* t) {
    if (!t) return 0;
    double n = 1;
    for (auto d : t->shape) n *= static_cast<double>(std::max<std::int64_t>(d, 0));
    return n;
}

// What a node will cost, from its inputs' shapes, before it runs: multiply-adds for Conv and Gemm
// (an upper bound), one operation per element for the others.
double nodeWork(const OnnxModel::Node& node, const Tensor* a, const Tensor* b) {
    switch (node.op) {
        case OpKind::conv: {
            if (!a || !b || b->shape.size() != 3) return elements(a);
            // Each output position of each filter reads channels x kernel inputs.
            const double positions = a->shape.size() == 3 ? static_cast<double>(a->shape[0]) *
                                                                 static_cast<double>(a->shape[2] + node.conv.padBegin + node.conv.padEnd)
                                                           : elements(a);
            // Example: input [N, C, L] = [1, 16, 64] with pads 1 + 1 and weights [32, 16, 3] gives
            // 66 positions times 1536 weights, or 101376.
            return positions * elements(b);
        }
        case OpKind::gemm: {
            if (!a || !b || a->shape.size() != 2 || b->shape.size() != 2) return elements(a) + elements(b);
            // k is A's shared dimension, so elements(b) / k is the number of output columns.
            // Example: A [4, 128] and B [128, 3] give 512 * (384 / 128) = 1536.
            const double k = static_cast<double>(std::max<std::int64_t>(node.gemm.transA ? a->shape[0] : a->shape[1], 1));
            return elements(a) * (elements(b) / k);
        }
        default:
            return elements(a) + elements(b);
    }
}

}  // namespace

// Checks the input against the declared shape, where the batch can be any size of at least 1 and
// ids.size() must equal the element count. Every buffer run modifies is local, and members are
// only read.
bool OnnxModel::run(const Tensor& input, Tensor& output, std::string& error) const {
    if (input.type != ElementType::int64) {
        error = "input must be int64";
        return false;
    }
    bool fits = input.shape.size() == inputShape_.size();
    for (std::size_t i = 0; fits && i < inputShape_.size(); ++i) {
        fits = inputShape_[i] == -1 ? input.shape[i] >= 1 : input.shape[i] == inputShape_[i];
    }
    std::size_t count = 0;
    if (!fits || !boundedElementCount(input.shape, count) || count != input.ints.size()) {
        error = "input of shape " + shapeText(input.shape) + " does not match the declared " + shapeText(inputShape_);
        return false;
    }
    // produced holds node k's value at index k. It is sized once and never resized, so pointers
    // into it stored in slots stay valid for the whole run.
    std::vector<Tensor> produced(nodes_.size());
    std::vector<const Tensor*> slots(static_cast<std::size_t>(slotCount_), nullptr);
    for (std::size_t i = 0; i < constants_.size(); ++i) slots[i] = &constants_[i];
    slots[static_cast<std::size_t>(inputSlot_)] = &input;
    // Returns null for an absent optional input or a position past the list. Required inputs are
    // dereferenced directly: addNode resolved them, and a value is freed only after its last
    // reader.
    auto in = [&](const Node& node, std::size_t i) -> const Tensor* {
        return i < node.inputs.size() && node.inputs[i] >= 0 ? slots[static_cast<std::size_t>(node.inputs[i])] : nullptr;
    };
    const auto firstNodeSlot = static_cast<std::size_t>(inputSlot_) + 1;
    // The budget scales with the batch: a batch of 8 allows 128e6. work accumulates across nodes
    // and is checked before the node runs, so an expensive node is refused before it does any
    // work.
    const double budget = MAX_WORK_PER_ROW * static_cast<double>(std::max<std::int64_t>(input.shape.empty() ? 1 : input.shape[0], 1));
    double work = 0;
    for (std::size_t k = 0; k < nodes_.size(); ++k) {
        const Node& node = nodes_[k];
        if (!node.needed) continue;
        Tensor& out = produced[k];
        std::string problem;
        work += nodeWork(node, in(node, 0), in(node, 1));
        if (work > budget) {
            error = "the model needs more than " + std::to_string(static_cast<long long>(MAX_WORK_PER_ROW)) +
                    " operations per input row (at " + std::string(opName(node.op)) + " node '" + node.name + "')";
            return false;
        }
        // Every operator has at least one required input, so inputs[0] always exists.
        const int source = node.inputs[0];
        // Relu on a value nothing else reads works in place.
        if (node.op == OpKind::relu && source > inputSlot_ &&
            std::find(node.lastUseOf.begin(), node.lastUseOf.end(), source) != node.lastUseOf.end()) {
            Tensor& value = produced[static_cast<std::size_t>(source) - firstNodeSlot];
            problem = relu(value, value);
            out = std::move(value);
            slots[static_cast<std::size_t>(node.output)] = &out;
            if (!problem.empty()) {
                error = problem;
                return false;
            }
            continue;
        }
        switch (node.op) {
            case OpKind::gather: problem = gather(*in(node, 0), *in(node, 1), node.gather, out); break;
            case OpKind::transpose: problem = transpose(*in(node, 0), node.transpose, out); break;
            case OpKind::conv: problem = conv1d(*in(node, 0), *in(node, 1), in(node, 2), node.conv, out); break;
            case OpKind::relu: problem = relu(*in(node, 0), out); break;
            case OpKind::reduceMax: problem = reduceMax(*in(node, 0), node.reduceMax, out); break;
            case OpKind::gemm: problem = gemm(*in(node, 0), *in(node, 1), in(node, 2), node.gemm, out); break;
        }
        if (!problem.empty()) {
            error = problem;
            return false;
        }
        // After publishing its output, the node frees the values it read last, so only a few
        // intermediates are held at a time.
        slots[static_cast<std::size_t>(node.output)] = &out;
        for (int slot : node.lastUseOf) {
            produced[static_cast<std::size_t>(slot) - firstNodeSlot] = Tensor{};
            slots[static_cast<std::size_t>(slot)] = nullptr;
        }
    }
    // The output slot is never on any release list, so its tensor is still present here to move
    // out.
    output = std::move(produced[static_cast<std::size_t>(outputSlot_) - firstNodeSlot]);
    if (output.type != outputType_) {
        error = "output is not float";
        return false;
    }
    return true;
}

}  // namespace fl::model
