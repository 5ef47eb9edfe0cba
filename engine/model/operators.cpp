/*
 * Implements the interpreter's six kernels over row-major tensors and maps operator type strings
 * to OpKind and back. Each kernel first checks element types and that each input's stored elements
 * agree with its shape. It then checks the operator's own geometry and bounds the output size
 * through boundedElementCount. Only then does it overwrite out's type, shape and active vector,
 * and clear the other vector. The exception is Gather, which checks index values during the copy,
 * so on that error out has already been resized. Conv sends stride 1 to the padded, blocked
 * convStride1 and computes per-tap bounds for any other stride.
 */
#include "engine/model/operators.h"

#include <algorithm>
#include <limits>

namespace fl::model {
namespace {

// Used when an output shape fails boundedElementCount, before any output storage is sized.
std::string tooLarge(std::string_view op, const std::vector<std::int64_t>& shape) {
    return std::string(op) + " would produce a tensor of shape " + shapeText(shape) + ", above the size limit";
}

// An empty result means the tensor is float32; callers treat empty() as success.
std::string needFloat(std::string_view op, const Tensor& t, std::string_view what) {
    if (t.type == ElementType::float32) return {};
    return std::string(op) + " expects float " + std::string(what) + ", got " + std::string(elementTypeName(t.type));
}

// Element count of a tensor whose data agrees with its shape (kernels never trust one for the other).
bool consistent(const Tensor& t, std::size_t& count) {
    // The shape must be non-negative and bounded, and its product must equal the length of the
    // vector the type selects. Only then can later indexing derived from the shape stay inside the
    // data.
    return boundedElementCount(t.shape, count) && count == t.elementCount();
}

std::string inconsistent(std::string_view op) {
    return std::string(op) + " input's data does not match its shape";
}

// Accepts axis in [-rank, rank-1], with negatives counting from the end: axis -1 at rank 3 gives
// 2. At rank 0 every axis is rejected.
bool normalizeAxis(std::int64_t axis, std::size_t rank, std::size_t& out) {
    const auto r = static_cast<std::int64_t>(rank);
    if (axis < -r || axis >= r) return false;
    out = static_cast<std::size_t>(axis < 0 ? axis + r : axis);
    return true;
}

// Stride 1, the classifier's case. Each batch row is copied once into a zero-padded buffer so that
// every tap reads inside it; each block of outputs then accumulates in registers across all
// channels and taps instead of going through memory once per tap. The caller has checked that
// (padded length - dilation * (kernel - 1)) == outLength, so the highest read is the buffer's last.
void convStride1(const float* input, const float* weights, const float* bias, std::size_t batch, std::size_t C,
                 std::size_t L, std::size_t M, std::size_t K, std::size_t padBegin, std::size_t padEnd,
                 std::size_t dilation, std::size_t O, float* out) {
    // Outputs are produced 16 at a time; the scalar loop below covers the remainder.
    constexpr std::size_t BLOCK = 16;
    const std::size_t P = L + padBegin + padEnd;
    // The pad columns are zero-filled once and never written again, so they stay zero for every
    // sample in the batch.
    std::vector<float> padded(C * P, 0.0f);
    for (std::size_t n = 0; n < batch; ++n) {
        for (std::size_t c = 0; c < C; ++c) {
            // Channel c of sample n goes to columns [padBegin, padBegin+L) of row c, overwriting
            // the previous sample's data there.
            std::copy(input + (n * C + c) * L, input + (n * C + c + 1) * L, padded.begin() + static_cast<std::ptrdiff_t>(c * P + padBegin));
        }
        for (std::size_t m = 0; m < M; ++m) {
            float* y = out + (n * M + m) * O;
            const float* w = weights + m * C * K;
            const float b = bias ? bias[m] : 0.0f;
            std::size_t t0 = 0;
            for (; t0 + BLOCK <= O; t0 += BLOCK) {
                float acc[BLOCK];
                std::fill(acc, acc + BLOCK, b);
                for (std::size_t c = 0; c < C; ++c) {
                    const float* row = padded.data() + c * P + t0;
                    for (std::size_t k = 0; k < K; ++k) {
                        const float wk = w[c * K + k];
                        // Reads padded columns t0 + k*dilation + j for j below BLOCK, all within
                        // row c by the caller's length check.
                        const float* src = row + k * dilation;
                        for (std::size_t j = 0; j < BLOCK; ++j) acc[j] += wk * src[j];
                    }
                }
                std::copy(acc, acc + BLOCK, y + t0);
            }
            // Tail for O not divisible by 16: with O=37, two blocks fill 0..31 and this loop fills
            // 32..36.
            for (; t0 < O; ++t0) {
                float sum = b;
                for (std::size_t c = 0; c < C; ++c) {
                    for (std::size_t k = 0; k < K; ++k) sum += w[c * K + k] * padded[c * P + t0 + k * dilation];
                }
                y[t0] = sum;
            }
        }
    }
}

}  // namespace

std::optional<OpKind> opKindFromName(std::string_view opType) {
    // Exact, case-sensitive match against opName of each kind, so opName and this lookup cannot
    // disagree.
    for (OpKind op : {OpKind::gather, OpKind::transpose, OpKind::conv, OpKind::relu, OpKind::reduceMax, OpKind::gemm}) {
        if (opName(op) == opType) return op;
    }
    return std::nullopt;
}

std::string_view opName(OpKind op) {
    switch (op) {
        case OpKind::gather: return "Gather";
        case OpKind::transpose: return "Transpose";
        case OpKind::conv: return "Conv";
        case OpKind::relu: return "Relu";
        case OpKind::reduceMax: return "ReduceMax";
        case OpKind::gemm: return "Gemm";
    }
    // Reached only for a value outside the enumerators.
    return "?";
}

std::string gather(const Tensor& data, const Tensor& indices, const GatherParams& p, Tensor& out) {
    if (auto e = needFloat("Gather", data, "data"); !e.empty()) return e;
    if (indices.type != ElementType::int64) return "Gather expects int64 indices";
    std::size_t dataCount = 0, indexCount = 0;
    // Only the shapes are checked here; index values are range-checked one by one during the copy.
    if (!consistent(data, dataCount) || !consistent(indices, indexCount)) return inconsistent("Gather");
    std::size_t axis = 0;
    if (!normalizeAxis(p.axis, data.shape.size(), axis)) return "Gather axis is out of range for data " + shapeText(data.shape);

    // Data is viewed as [outer, axisSize, inner]. For data [4,5,6] with axis 1, outer is 4 and
    // inner is 6.
    std::size_t outer = 1, inner = 1;
    for (std::size_t i = 0; i < axis; ++i) outer *= static_cast<std::size_t>(data.shape[i]);
    for (std::size_t i = axis + 1; i < data.shape.size(); ++i) inner *= static_cast<std::size_t>(data.shape[i]);
    const std::int64_t axisSize = data.shape[axis];

    // Output shape is data.shape[:axis] + indices.shape + data.shape[axis+1:]. Data [4,5,6] at
    // axis 1 with indices [2,3] gives [4,2,3,6]; scalar indices (shape []) remove the axis.
    std::vector<std::int64_t> shape(data.shape.begin(), data.shape.begin() + static_cast<std::ptrdiff_t>(axis));
    shape.insert(shape.end(), indices.shape.begin(), indices.shape.end());
    shape.insert(shape.end(), data.shape.begin() + static_cast<std::ptrdiff_t>(axis) + 1, data.shape.end());
    std::size_t count = 0;
    if (!boundedElementCount(shape, count)) return tooLarge("Gather", shape);

    out.type = ElementType::float32;
    out.shape = std::move(shape);
    out.floats.resize(count);
    out.ints.clear();
    float* dst = out.floats.data();
    // Output order: for each outer slice, one contiguous inner block per index, indices taken in
    // row-major order.
    for (std::size_t o = 0; o < outer; ++o) {
        for (std::size_t i = 0; i < indexCount; ++i) {
            std::int64_t index = indices.ints[i];
            // Each occurrence is checked again for every outer slice; on failure out is already
            // resized and partly written.
            if (index < -axisSize || index >= axisSize) {
                return "Gather index " + std::to_string(index) + " is out of range for an axis of size " +
                       std::to_string(axisSize);
            }
            if (index < 0) index += axisSize;
            // With axisSize 5 and inner 6, o=1 and index -1 (wrapped to 4) start at (5+4)*6 = 54.
            const float* src = data.floats.data() + (o * static_cast<std::size_t>(axisSize) + static_cast<std::size_t>(index)) * inner;
            dst = std::copy(src, src + inner, dst);
        }
    }
    return {};
}

std::string transpose(const Tensor& input, const TransposeParams& p, Tensor& out) {
    std::size_t count = 0;
    // Accepts either element type; the values are only moved, never inspected.
    if (!consistent(input, count)) return inconsistent("Transpose");
    const std::size_t rank = input.shape.size();
    std::vector<std::size_t> perm(rank);
    // An empty perm reverses the axes, so rank 3 gives [2,1,0].
    if (p.perm.empty()) {
        for (std::size_t i = 0; i < rank; ++i) perm[i] = rank - 1 - i;
    } else {
        if (p.perm.size() != rank) return "Transpose perm has " + std::to_string(p.perm.size()) + " entries for a tensor of rank " + std::to_string(rank);
        // Duplicate or negative entries are rejected; unlike Gather and ReduceMax, a negative axis
        // is not wrapped here.
        std::vector<bool> seen(rank, false);
        for (std::size_t i = 0; i < rank; ++i) {
            const std::int64_t axis = p.perm[i];
            if (axis < 0 || axis >= static_cast<std::int64_t>(rank) || seen[static_cast<std::size_t>(axis)]) {
                return "Transpose perm is not a permutation of the input's axes";
            }
            seen[static_cast<std::size_t>(axis)] = true;
            perm[i] = static_cast<std::size_t>(axis);
        }
    }
    std::vector<std::size_t> inStride(rank, 1);
    // Row-major strides: shape [2,3,4] gives [12,4,1]. At rank 0 the loop does not run.
    for (std::size_t i = rank; i-- > 1;) inStride[i - 1] = inStride[i] * static_cast<std::size_t>(input.shape[i]);

    out.type = input.type;
    out.shape.resize(rank);
    std::vector<std::size_t> stride(rank);  // input stride of each output axis
    for (std::size_t i = 0; i < rank; ++i) {
        // Output axis i walks input axis perm[i], so each step along it moves the input offset by
        // that axis's stride.
        out.shape[i] = input.shape[perm[i]];
        stride[i] = inStride[perm[i]];
    }
    // Swapping the last two axes (the classifier's only transpose) is a batch of plain 2-D ones.
    bool swapLastTwo = rank >= 2 && perm[rank - 1] == rank - 2 && perm[rank - 2] == rank - 1;
    // The fast path also needs every leading axis in place, e.g. perm [0,1,3,2].
    for (std::size_t i = 0; swapLastTwo && i + 2 < rank; ++i) swapLastTwo = perm[i] == i;
    // Generic so one body serves both the float and the int64 vectors.
    auto copy = [&](const auto& src, auto& dst) {
        dst.resize(count);
        if (swapLastTwo) {
            const auto rows = static_cast<std::size_t>(input.shape[rank - 2]);
            const auto cols = static_cast<std::size_t>(input.shape[rank - 1]);
            const std::size_t plane = rows * cols;
            // Each plane of rows*cols elements is transposed independently.
            for (std::size_t base = 0; plane && base < count; base += plane) {
                for (std::size_t c = 0; c < cols; ++c) {
                    // With rows 2 and cols 3, src element (r=0, c=1) at offset 1 lands at dst
                    // offset 1*2+0 = 2.
                    for (std::size_t r = 0; r < rows; ++r) dst[base + c * rows + r] = src[base + r * cols + c];
                }
            }
            return;
        }
        std::vector<std::size_t> index(rank, 0);
        std::size_t from = 0;
        // Writes out in row-major order while `from` tracks the matching input offset. Rank 0
        // copies its single element; an empty tensor copies nothing.
        for (std::size_t k = 0; k < count; ++k) {
            dst[k] = src[from];
            // Advance the output index like an odometer, keeping the input offset in step.
            for (std::size_t d = rank; d-- > 0;) {
                from += stride[d];
                if (++index[d] < static_cast<std::size_t>(out.shape[d])) break;
                // After the increment index[d] equals out.shape[d], so this rewinds the offset to
                // that axis's start before carrying into the next axis up.
                from -= stride[d] * index[d];
                index[d] = 0;
            }
        }
    };
    if (input.type == ElementType::float32) {
        out.ints.clear();
        copy(input.floats, out.floats);
    } else {
        out.floats.clear();
        copy(input.ints, out.ints);
    }
    return {};
}

std::string conv1d(const Tensor& input, const Tensor& weights, const Tensor* bias, const ConvParams& p, Tensor& out) {
    // A null bias is skipped. Each tensor present must be float and agree with its shape.
    for (const Tensor* t : {&input, &weights, bias}) {
        if (!t) continue;
        if (auto e = needFloat("Conv", *t, "tensors"); !e.empty()) return e;
        std::size_t n = 0;
        if (!consistent(*t, n)) return inconsistent("Conv");
    }
    if (input.shape.size() != 3 || weights.shape.size() != 3) {
        return "Conv supports one spatial dimension only; got input " + shapeText(input.shape) + " and weights " + shapeText(weights.shape);
    }
    // Input is [N, C, L] and weights are [M, C, K], giving output [N, M, outLength].
    const std::int64_t batch = input.shape[0], channels = input.shape[1], length = input.shape[2];
    const std::int64_t filters = weights.shape[0], kernel = weights.shape[2];
    if (weights.shape[1] != channels) {
        return "Conv weights " + shapeText(weights.shape) + " do not match input channels " + std::to_string(channels);
    }
    // A kernel_shape of 0 means none was given, so there is nothing to compare.
    if (p.kernel != 0 && p.kernel != kernel) return "Conv kernel_shape does not match the weights";
    if (bias && (bias->shape.size() != 1 || bias->shape[0] != filters)) return "Conv bias " + shapeText(bias->shape) + " does not match " + std::to_string(filters) + " filters";
    if (kernel < 1 || p.stride < 1 || p.dilation < 1 || p.padBegin < 0 || p.padEnd < 0) return "Conv geometry is invalid";
    // span is the reach of one filter: kernel 3 with dilation 2 covers 5 positions.
    const std::int64_t span = p.dilation * (kernel - 1) + 1;
    const std::int64_t padded = length + p.padBegin + p.padEnd;
    if (padded < span) return "Conv kernel is longer than its padded input";
    // Length 10 with pads 1 and 1, span 5 and stride 2 gives padded 12 and (12-5)/2+1 = 4 outputs.
    const std::int64_t outLength = (padded - span) / p.stride + 1;

    std::vector<std::int64_t> shape{batch, filters, outLength};
    std::size_t count = 0;
    if (!boundedElementCount(shape, count)) return tooLarge("Conv", shape);
    out.type = ElementType::float32;
    out.shape = std::move(shape);
    out.ints.clear();
    // Zero start matters for the strided path, which accumulates with += and fills bias only when
    // bias is given.
    out.floats.assign(count, 0.0f);

    const auto L = static_cast<std::size_t>(length), O = static_cast<std::size_t>(outLength);
    const auto C = static_cast<std::size_t>(channels), K = static_cast<std::size_t>(kernel);
    const auto M = static_cast<std::size_t>(filters);
    // With stride 1, outLength = padded - span + 1 = padded - dilation*(kernel-1), which is the
    // precondition convStride1 relies on.
    if (p.stride == 1) {
        convStride1(input.floats.data(), weights.floats.data(), bias ? bias->floats.data() : nullptr,
                    static_cast<std::size_t>(batch), C, L, M, K, static_cast<std::size_t>(p.padBegin),
                    static_cast<std::size_t>(p.padEnd), static_cast<std::size_t>(p.dilation), O, out.floats.data());
        return {};
    }
    for (std::size_t n = 0; n < static_cast<std::size_t>(batch); ++n) {
        const float* x = input.floats.data() + n * C * L;
        for (std::size_t m = 0; m < M; ++m) {
            float* y = out.floats.data() + (n * M + m) * O;
            if (bias) std::fill(y, y + O, bias->floats[m]);
            const float* w = weights.floats.data() + m * C * K;
            for (std::size_t k = 0; k < K; ++k) {
                // Output positions t whose tap k lands inside the input: 0 <= t*stride + shift < length.
                const std::int64_t shift = static_cast<std::int64_t>(k) * p.dilation - p.padBegin;
                // When shift is negative this is ceil(-shift/stride): shift -3 with stride 2 gives
                // 2, since t=2 reads input 1.
                std::int64_t first = shift >= 0 ? 0 : (-shift + p.stride - 1) / p.stride;
                // This is floor((length-1-shift)/stride), or -1 when the tap never lands. It is
                // then capped so t stays inside the row: length 10, shift 1, stride 2 gives 4,
                // capped to 3 when outLength is 4.
                std::int64_t last = (length - 1 - shift) < 0 ? -1 : (length - 1 - shift) / p.stride;
                last = std::min(last, outLength - 1);
                for (std::size_t c = 0; c < C; ++c) {
                    const float wk = w[c * K + k];
                    const float* xc = x + c * L;
                    // Taps that fall in padding are never read and contribute nothing, matching
                    // zero padding.
                    for (std::int64_t t = first; t <= last; ++t) y[t] += wk * xc[t * p.stride + shift];
                }
            }
        }
    }
    return {};
}

std::string relu(const Tensor& input, Tensor& out) {
    if (auto e = needFloat("Relu", input, "input"); !e.empty()) return e;
    std::size_t count = 0;
    if (!consistent(input, count)) return inconsistent("Relu");
    out.type = ElementType::float32;
    out.shape = input.shape;
    out.ints.clear();
    out.floats.resize(count);
    // Each element is read before the same index is written, so this works when out is input. NaN
    // fails the comparison and becomes 0.
    for (std::size_t i = 0; i < count; ++i) out.floats[i] = input.floats[i] > 0.0f ? input.floats[i] : 0.0f;
    return {};
}

std::string reduceMax(const Tensor& input, const ReduceMaxParams& p, Tensor& out) {
    if (auto e = needFloat("ReduceMax", input, "input"); !e.empty()) return e;
    std::size_t count = 0;
    if (!consistent(input, count)) return inconsistent("ReduceMax");
    const std::size_t rank = input.shape.size();
    // An empty axes list reduces every axis; otherwise every axis starts unreduced and is marked
    // below.
    std::vector<bool> reduced(rank, p.axes.empty());
    for (std::int64_t a : p.axes) {
        std::size_t axis = 0;
        // -1 and rank-1 name the same axis, so listing both counts as a repeat.
        if (!normalizeAxis(a, rank, axis) || reduced[axis]) return "ReduceMax axes are out of range or repeated";
        reduced[axis] = true;
    }
    std::vector<std::int64_t> kept;  // output shape with reduced axes as 1
    for (std::size_t i = 0; i < rank; ++i) {
        // A reduced axis of size 0 has no maximum. A zero-size kept axis is allowed and gives an
        // empty output.
        if (reduced[i] && input.shape[i] == 0) return "ReduceMax over an empty axis";
        kept.push_back(reduced[i] ? 1 : input.shape[i]);
    }
    std::size_t outCount = 0;
    // Cannot fail: each kept dimension is at most the input's, so the product is at most the input
    // count, which is already bounded.
    boundedElementCount(kept, outCount);
    // Reduced axes in one consecutive block: [outer, reduced, inner], read in order.
    std::size_t firstReduced = rank, lastReduced = 0;
    for (std::size_t i = 0; i < rank; ++i) {
        if (!reduced[i]) continue;
        firstReduced = std::min(firstReduced, i);
        lastReduced = i;
    }
    bool block = firstReduced < rank;
    // Reducing {1,2} at rank 4 is one block; {0,2} is not and takes the odometer path. Rank 0 also
    // takes that path.
    for (std::size_t i = firstReduced; block && i <= lastReduced; ++i) block = reduced[i];
    // Output offset step of each input axis (0 along reduced axes).
    std::vector<std::size_t> step(rank, 0);
    std::size_t s = 1;
    // Input [2,3,4] reducing axis 1 gives kept [2,1,4] and step [4,0,1], so moving along the
    // reduced axis leaves the output offset unchanged.
    for (std::size_t i = rank; i-- > 0;) {
        if (!reduced[i]) step[i] = s;
        s *= static_cast<std::size_t>(kept[i]);
    }
    out.type = ElementType::float32;
    out.ints.clear();
    // Starting from -infinity lets any finite first element replace the start value.
    out.floats.assign(outCount, -std::numeric_limits<float>::infinity());
    if (block) {
        std::size_t outer = 1, middle = 1, inner = 1;
        for (std::size_t i = 0; i < rank; ++i) {
            const auto d = static_cast<std::size_t>(input.shape[i]);
            (i < firstReduced ? outer : i <= lastReduced ? middle : inner) *= d;
        }
        // The reduced block collapses to 1, so output element (o, i) sits at o*inner + i.
        for (std::size_t o = 0; o < outer; ++o) {
            float* dst = out.floats.data() + o * inner;
            const float* src = input.floats.data() + o * middle * inner;
            for (std::size_t i = 0; i < inner; ++i) {
                float top = dst[i];
                // std::max keeps top when the element is NaN, so NaNs are passed over and an
                // all-NaN slice yields -infinity.
                for (std::size_t r = 0; r < middle; ++r) top = std::max(top, src[r * inner + i]);
                dst[i] = top;
            }
        }
    } else {
        std::vector<std::size_t> index(rank, 0);
        std::size_t to = 0;
        // Walks the input in row-major order, with `to` the output offset of each element.
        for (std::size_t k = 0; k < count; ++k) {
            out.floats[to] = std::max(out.floats[to], input.floats[k]);
            for (std::size_t d = rank; d-- > 0;) {
                to += step[d];
                if (++index[d] < static_cast<std::size_t>(input.shape[d])) break;
                // Rewinds the offset along axis d before carrying, as in transpose.
                to -= step[d] * index[d];
                index[d] = 0;
            }
        }
    }
    // Without keepDims the reduced axes are dropped; reducing every axis then gives shape [] with
    // one element.
    if (p.keepDims) {
        out.shape = std::move(kept);
    } else {
        out.shape.clear();
        for (std::size_t i = 0; i < rank; ++i) {
            if (!reduced[i]) out.shape.push_back(input.shape[i]);
        }
    }
    return {};
}

std::string gemm(const Tensor& a, const Tensor& b, const Tensor* c, const GemmParams& p, Tensor& out) {
    for (const Tensor* t : {&a, &b, c}) {
        if (!t) continue;
        if (auto e = needFloat("Gemm", *t, "tensors"); !e.empty()) return e;
        std::size_t n = 0;
        if (!consistent(*t, n)) return inconsistent("Gemm");
    }
    if (a.shape.size() != 2 || b.shape.size() != 2) return "Gemm expects two matrices; got " + shapeText(a.shape) + " and " + shapeText(b.shape);
    // After the optional transposes, op(A) is M×K and op(B) is K×N.
    const auto M = static_cast<std::size_t>(p.transA ? a.shape[1] : a.shape[0]);
    const auto K = static_cast<std::size_t>(p.transA ? a.shape[0] : a.shape[1]);
    const auto Kb = static_cast<std::size_t>(p.transB ? b.shape[1] : b.shape[0]);
    const auto N = static_cast<std::size_t>(p.transB ? b.shape[0] : b.shape[1]);
    if (K != Kb) return "Gemm inner dimensions differ: " + shapeText(a.shape) + " and " + shapeText(b.shape);
    // C broadcasts to [M, N]: a scalar, a row of N, or a matrix with 1 or the full size per axis.
    std::size_t rowStep = 0, colStep = 0;
    if (c) {
        // Missing leading axes become 1: C of shape [N] becomes [1,N], and a scalar becomes [1,1].
        std::vector<std::int64_t> cs = c->shape;
        while (cs.size() < 2) cs.insert(cs.begin(), 1);
        if (cs.size() != 2 || (cs[0] != 1 && static_cast<std::size_t>(cs[0]) != M) || (cs[1] != 1 && static_cast<std::size_t>(cs[1]) != N)) {
            return "Gemm bias " + shapeText(c->shape) + " does not broadcast to [" + std::to_string(M) + "," + std::to_string(N) + "]";
        }
        // A broadcast axis gets step 0. [1,N] gives rowStep 0 and colStep 1; [M,1] gives rowStep 1
        // and colStep 0; [M,N] gives rowStep N.
        colStep = cs[1] == 1 ? 0 : 1;
        rowStep = cs[0] == 1 ? 0 : static_cast<std::size_t>(cs[1]);
    }
    std::vector<std::int64_t> shape{static_cast<std::int64_t>(M), static_cast<std::int64_t>(N)};
    std::size_t count = 0;
    if (!boundedElementCount(shape, count)) return tooLarge("Gemm", shape);
    out.type = ElementType::float32;
    out.shape = std::move(shape);
    out.ints.clear();
    out.floats.assign(count, 0.0f);

    // Returns element (row, col) of op(t); when transposed, the stored matrix is read at
    // [col][row] using its stored column count.
    auto at = [](const Tensor& t, bool trans, std::size_t row, std::size_t col) {
        const auto cols = static_cast<std::size_t>(t.shape[1]);
        return trans ? t.floats[col * cols + row] : t.floats[row * cols + col];
    };
    for (std::size_t i = 0; i < M; ++i) {
        float* y = out.floats.data() + i * N;
        for (std::size_t j = 0; j < N; ++j) {
            float sum = 0.0f;
            // B stored as N×K makes row j of B contiguous, the same as row i of A.
            if (!p.transA && p.transB) {
                // The common layout of a linear layer: both operands read along contiguous rows.
                const float* ar = a.floats.data() + i * K;
                const float* br = b.floats.data() + j * K;
                for (std::size_t k = 0; k < K; ++k) sum += ar[k] * br[k];
            } else {
                for (std::size_t k = 0; k < K; ++k) sum += at(a, p.transA, i, k) * at(b, p.transB, k, j);
            }
            // Without C, beta is not applied and the result is alpha times the dot product.
            y[j] = p.alpha * sum + (c ? p.beta * c->floats[i * rowStep + j * colStep] : 0.0f);
        }
    }
    return {};
}

}  // namespace fl::model
