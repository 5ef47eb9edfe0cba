// The interpreter's kernels against plain reference loops, and their refusals of inconsistent shapes.

#include "engine/model/operators.h"

#include <gtest/gtest.h>

#include <cmath>

namespace fl::model {
namespace {

Tensor floats(std::vector<std::int64_t> shape, std::vector<float> values) {
    return Tensor{ElementType::float32, std::move(shape), std::move(values), {}};
}
Tensor ints(std::vector<std::int64_t> shape, std::vector<std::int64_t> values) {
    return Tensor{ElementType::int64, std::move(shape), {}, std::move(values)};
}
std::vector<float> ramp(std::size_t n, float scale, float offset = 0) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = std::sin(float(i) * scale + offset);
    return v;
}

TEST(OnnxOperators, convMatchesTheDefinitionForPaddingStrideAndDilation) {
    struct Case { std::int64_t padBegin, padEnd, stride, dilation, kernel; };
    const Case cases[] = {{1, 1, 1, 1, 3}, {2, 2, 1, 1, 5}, {0, 0, 1, 1, 3}, {2, 1, 2, 1, 3}, {2, 2, 1, 2, 3}, {0, 3, 3, 1, 2}};
    // 37 positions: whole blocks of outputs and a remainder.
    const std::int64_t N = 2, C = 3, L = 37, M = 4;
    for (const auto& k : cases) {
        SCOPED_TRACE("pads " + std::to_string(k.padBegin) + "," + std::to_string(k.padEnd) + " stride " +
                     std::to_string(k.stride) + " dilation " + std::to_string(k.dilation));
        const Tensor x = floats({N, C, L}, ramp(std::size_t(N * C * L), 0.37f));
        const Tensor w = floats({M, C, k.kernel}, ramp(std::size_t(M * C * k.kernel), 0.91f, 1.0f));
        const Tensor b = floats({M}, {0.5f, -0.25f, 0.0f, 1.0f});
        Tensor y;
        ASSERT_EQ(conv1d(x, w, &b, {k.padBegin, k.padEnd, k.stride, k.dilation, k.kernel}, y), "");
        const std::int64_t O = (L + k.padBegin + k.padEnd - k.dilation * (k.kernel - 1) - 1) / k.stride + 1;
        ASSERT_EQ(y.shape, (std::vector<std::int64_t>{N, M, O}));
        for (std::int64_t n = 0; n < N; ++n)
            for (std::int64_t m = 0; m < M; ++m)
                for (std::int64_t t = 0; t < O; ++t) {
                    double expected = b.floats[std::size_t(m)];
                    for (std::int64_t c = 0; c < C; ++c)
                        for (std::int64_t j = 0; j < k.kernel; ++j) {
                            const std::int64_t at = t * k.stride + j * k.dilation - k.padBegin;
                            if (at < 0 || at >= L) continue;
                            expected += double(w.floats[std::size_t((m * C + c) * k.kernel + j)]) * x.floats[std::size_t((n * C + c) * L + at)];
                        }
                    EXPECT_NEAR(y.floats[std::size_t((n * M + m) * O + t)], expected, 1e-5) << "n " << n << " m " << m << " t " << t;
                }
    }
}

TEST(OnnxOperators, gemmHonoursTransposesScalingAndBiasBroadcast) {
    const std::int64_t M = 3, K = 4, N = 2;
    struct Case { bool transA, transB; std::vector<std::int64_t> biasShape; float alpha, beta; };
    const Case cases[] = {
        {false, true, {N}, 1.0f, 1.0f},        // a linear layer as exported
        {false, false, {M, N}, 0.5f, 2.0f},
        {true, false, {M, 1}, 1.0f, -1.0f},
        {true, true, {1, N}, 2.0f, 1.0f},
        {false, true, {}, 1.0f, 1.0f},         // scalar bias
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string("transA ") + (k.transA ? "1" : "0") + " transB " + (k.transB ? "1" : "0"));
        const Tensor a = floats(k.transA ? std::vector<std::int64_t>{K, M} : std::vector<std::int64_t>{M, K}, ramp(std::size_t(M * K), 0.7f));
        const Tensor b = floats(k.transB ? std::vector<std::int64_t>{N, K} : std::vector<std::int64_t>{K, N}, ramp(std::size_t(K * N), 1.3f, 0.2f));
        std::size_t biasCount = 1;
        for (auto d : k.biasShape) biasCount *= std::size_t(d);
        const Tensor c = floats(k.biasShape, ramp(biasCount, 2.1f, 0.5f));
        Tensor y;
        ASSERT_EQ(gemm(a, b, &c, {k.alpha, k.beta, k.transA, k.transB}, y), "");
        ASSERT_EQ(y.shape, (std::vector<std::int64_t>{M, N}));
        for (std::int64_t i = 0; i < M; ++i)
            for (std::int64_t j = 0; j < N; ++j) {
                double sum = 0;
                for (std::int64_t p = 0; p < K; ++p) {
                    const float av = k.transA ? a.floats[std::size_t(p * M + i)] : a.floats[std::size_t(i * K + p)];
                    const float bv = k.transB ? b.floats[std::size_t(j * K + p)] : b.floats[std::size_t(p * N + j)];
                    sum += double(av) * bv;
                }
                std::size_t ci = 0;
                if (k.biasShape.size() == 1) ci = std::size_t(j);
                if (k.biasShape.size() == 2) ci = std::size_t((k.biasShape[0] == 1 ? 0 : i) * k.biasShape[1] + (k.biasShape[1] == 1 ? 0 : j));
                EXPECT_NEAR(y.floats[std::size_t(i * N + j)], k.alpha * sum + k.beta * c.floats[ci], 1e-5);
            }
    }
}

TEST(OnnxOperators, reduceMaxOverChosenAxesWithAndWithoutKeptDimensions) {
    // [2,3,2]: values chosen so the maximum of every row sits at a different position.
    const Tensor x = floats({2, 3, 2}, {1, 9, -4, 2, 3, 3, -1, -7, 8, 0, -2, 5});
    Tensor y;
    ASSERT_EQ(reduceMax(x, {{1}, false}, y), "");
    EXPECT_EQ(y.shape, (std::vector<std::int64_t>{2, 2}));
    EXPECT_EQ(y.floats, (std::vector<float>{3, 9, 8, 5}));
    ASSERT_EQ(reduceMax(x, {{-1}, true}, y), "");
    EXPECT_EQ(y.shape, (std::vector<std::int64_t>{2, 3, 1}));
    EXPECT_EQ(y.floats, (std::vector<float>{9, 2, 3, -1, 8, 5}));
    ASSERT_EQ(reduceMax(x, {{}, false}, y), "");
    EXPECT_TRUE(y.shape.empty());
    EXPECT_EQ(y.floats, (std::vector<float>{9}));
    EXPECT_NE(reduceMax(x, {{3}, false}, y), "");
    EXPECT_NE(reduceMax(x, {{1, -2}, false}, y), "") << "the same axis twice";
}

TEST(OnnxOperators, gatherReadsRowsAndRefusesIndicesOutsideTheTable) {
    const Tensor table = floats({4, 2}, {0, 1, 10, 11, 20, 21, 30, 31});
    Tensor y;
    ASSERT_EQ(gather(table, ints({2, 2}, {3, 0, -1, 1}), {0}, y), "");
    EXPECT_EQ(y.shape, (std::vector<std::int64_t>{2, 2, 2}));
    EXPECT_EQ(y.floats, (std::vector<float>{30, 31, 0, 1, 30, 31, 10, 11}));
    ASSERT_EQ(gather(table, ints({3}, {1, 1, 0}), {1}, y), "");
    EXPECT_EQ(y.floats, (std::vector<float>{1, 1, 0, 11, 11, 10, 21, 21, 20, 31, 31, 30}));
    for (std::int64_t bad : {std::int64_t{4}, std::int64_t{-5}, std::int64_t{1} << 40}) {
        const std::string error = gather(table, ints({2}, {0, bad}), {0}, y);
        EXPECT_NE(error.find("out of range"), std::string::npos) << bad << ": " << error;
    }
}

TEST(OnnxOperators, transposeFollowsThePermutation) {
    const Tensor x = floats({2, 3, 2}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
    Tensor y;
    ASSERT_EQ(transpose(x, {{0, 2, 1}}, y), "");
    EXPECT_EQ(y.shape, (std::vector<std::int64_t>{2, 2, 3}));
    EXPECT_EQ(y.floats, (std::vector<float>{0, 2, 4, 1, 3, 5, 6, 8, 10, 7, 9, 11}));
    ASSERT_EQ(transpose(x, {}, y), "");  // reversed axes
    EXPECT_EQ(y.shape, (std::vector<std::int64_t>{2, 3, 2}));
    EXPECT_EQ(y.floats, (std::vector<float>{0, 6, 2, 8, 4, 10, 1, 7, 3, 9, 5, 11}));
    EXPECT_NE(transpose(x, {{0, 0, 1}}, y), "");
}

TEST(OnnxOperators, kernelsRefuseInconsistentShapesInsteadOfReadingPastTheData) {
    Tensor y;
    const Tensor x = floats({1, 2, 5}, ramp(10, 0.1f));
    EXPECT_NE(conv1d(x, floats({3, 4, 3}, ramp(36, 0.2f)), nullptr, {1, 1, 1, 1, 0}, y), "") << "channel mismatch";
    EXPECT_NE(conv1d(x, floats({3, 2, 3}, ramp(18, 0.2f)), &x, {1, 1, 1, 1, 0}, y), "") << "bias of the wrong shape";
    EXPECT_NE(conv1d(x, floats({1, 2, 9}, ramp(18, 0.2f)), nullptr, {0, 0, 1, 1, 0}, y), "") << "kernel longer than input";
    EXPECT_NE(conv1d(floats({1, 2, 5}, ramp(7, 0.1f)), floats({3, 2, 3}, ramp(18, 0.2f)), nullptr, {1, 1, 1, 1, 0}, y), "")
        << "data shorter than its shape";
    EXPECT_NE(gemm(floats({2, 3}, ramp(6, 0.1f)), floats({2, 3}, ramp(6, 0.1f)), nullptr, {}, y), "") << "inner dimensions";
    EXPECT_NE(gemm(floats({2, 3}, ramp(6, 0.1f)), floats({3, 2}, ramp(6, 0.1f)), &x, {}, y), "") << "bias does not broadcast";
    EXPECT_NE(relu(ints({2}, {1, 2}), y), "") << "type";
    EXPECT_NE(gather(floats({2, 2}, ramp(4, 0.1f)), ints({3}, {0, 1}), {0}, y), "") << "indices shorter than their shape";
}

}  // namespace
}  // namespace fl::model
