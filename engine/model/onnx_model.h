#pragma once

// A small ONNX interpreter for the engine's classifier. A file is accepted only if everything in
// it is understood: operator set 13 of the default domain, operators on the allow-list with known
// attributes, initializers whose data agrees with their dimensions, one int64 input, one float
// output, nodes in topological order, no external data, and a trial run on the declared input
// shape. Anything else is refused with a message that names the problem.

#include "engine/model/operators.h"
#include "engine/model/tensor.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace fl::model {

inline constexpr std::int64_t REQUIRED_OPSET = 13;
// The classifier is tens of kilobytes; anything far larger is not ours.
inline constexpr std::uintmax_t MAX_MODEL_FILE_BYTES = 64ull << 20;
// Work one input row may cost (multiply-adds, or element operations for the other operators). The
// classifier needs well under a million; a file that would need more is refused at load time (its
// trial run stops before the node that would cross it), and a run stops there too.
inline constexpr double MAX_WORK_PER_ROW = 16e6;

class OnnxModel {
public:
    // nullptr with `error` set when the file cannot be read or is refused.
    static std::unique_ptr<OnnxModel> load(const std::filesystem::path& path, std::string& error);
    static std::unique_ptr<OnnxModel> parse(std::string_view bytes, std::string& error);

    const std::string& inputName() const { return inputName_; }
    const std::string& outputName() const { return outputName_; }
    // Declared shapes; -1 marks a dynamic dimension (the input's first, the batch, may be one).
    const std::vector<std::int64_t>& inputShape() const { return inputShape_; }
    const std::vector<std::int64_t>& outputShape() const { return outputShape_; }

    // Runs the graph on an int64 input of shape [batch, inputShape()[1...]]. Thread-safe.
    // false with `error` set when a shape or index check fails.
    bool run(const Tensor& input, Tensor& output, std::string& error) const;

    struct Node {
        OpKind op;
        std::string name;
        std::vector<int> inputs;  // value slots; -1 for an absent optional input
        int output = -1;
        std::vector<int> lastUseOf;  // value slots no later node reads: freed once this node ran
        bool needed = true;          // the output depends on it; other nodes are never run
        GatherParams gather;
        TransposeParams transpose;
        ConvParams conv;
        ReduceMaxParams reduceMax;
        GemmParams gemm;
    };

private:
    OnnxModel() = default;
    friend class OnnxModelLoader;

    std::string inputName_, outputName_;
    std::vector<std::int64_t> inputShape_, outputShape_;
    ElementType outputType_ = ElementType::float32;
    std::vector<Tensor> constants_;  // slots [0, constants_.size()) hold the initializers
    int inputSlot_ = -1;
    int outputSlot_ = -1;
    int slotCount_ = 0;
    std::vector<Node> nodes_;
};

}  // namespace fl::model
