#include "ui/performance_model.h"

#include "runtime/virtual_executor.h"
#include "sim/sim_environment.h"

#include <gtest/gtest.h>

namespace fl::ui {
namespace {

TEST(PerformanceModel, SamplesAtOnceThenEveryTwoSecondsUntilStopped) {
    VirtualExecutor ex;
    sim::SimProcessInfo process{4242};
    process.setUsage(12.5, 100 * 1048576ull);
    PerformanceModel model(ex, process);
    int samples = 0;
    model.setOnSample([&] { ++samples; });

    model.start();
    EXPECT_EQ(samples, 1);
    EXPECT_DOUBLE_EQ(model.cpuPercent(), 12.5);
    EXPECT_DOUBLE_EQ(model.memoryMB(), 100);
    model.start();  // already running: no second timer
    process.setUsage(40, std::nullopt);
    ex.advance(std::chrono::milliseconds(1999));
    EXPECT_EQ(samples, 1);
    ex.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(samples, 2);
    EXPECT_DOUBLE_EQ(model.cpuPercent(), 40);
    EXPECT_DOUBLE_EQ(model.memoryMB(), 0);
    ex.advance(std::chrono::seconds(4));
    EXPECT_EQ(samples, 4);

    model.stop();
    ex.advance(std::chrono::seconds(10));
    EXPECT_EQ(samples, 4);
    EXPECT_FALSE(model.isRunning());
}

}  // namespace
}  // namespace fl::ui
