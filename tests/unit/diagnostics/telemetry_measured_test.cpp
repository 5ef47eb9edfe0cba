#include "diagnostics/measured_operation.h"
#include "recording_telemetry_reporter.h"
#include "diagnostics/safe_error.h"
#include "runtime/async.h"
#include "runtime/virtual_executor.h"

#include <gtest/gtest.h>

namespace fl {
namespace {

Task<int> succeedAfter(Duration d, int value) {
    co_await sleep(d);
    co_return value;
}

Task<int> failAfter(Duration d, SafeError error) {
    co_await sleep(d);
    throw error;
}

TEST(MeasuredOperation, SuccessClearsThePhaseAndReturnsTheValue) {
    VirtualExecutor ex;
    RecordingTelemetryReporter telemetry;
    auto handle = spawn(ex, measured(telemetry, "Heartbeat_Sync", succeedAfter(2s, 7)));
    ex.advance(2s);
    EXPECT_EQ(handle.get(), 7);
    EXPECT_EQ(telemetry.clearedPhases(), (std::vector<std::string>{"Heartbeat_Sync"}));
    EXPECT_TRUE(telemetry.reports().empty());
}

TEST(MeasuredOperation, FailureReportsElapsedTimeWithThreeDecimalsAndPassesTheErrorOn) {
    VirtualExecutor ex;
    RecordingTelemetryReporter telemetry;
    auto handle = spawn(ex, measured(telemetry, "Scanner_Sidecar_Request", failAfter(1500ms, SafeError::network(503))));
    ex.advance(1500ms);
    ASSERT_TRUE(handle.done());
    try {
        handle.get();
        FAIL() << "the error should reach the caller";
    } catch (const SafeError& e) {
        EXPECT_EQ(e, SafeError::network(503));
    }
    using R = RecordingTelemetryReporter::Report;
    EXPECT_EQ(telemetry.reports(),
              (std::vector<R>{{"Failed after 1.500s. Error: HTTP_ERR_503", "Scanner_Sidecar_Request"}}));
    EXPECT_TRUE(telemetry.clearedPhases().empty());
}

TEST(MeasuredOperation, MessageFormatRoundsToMilliseconds) {
    EXPECT_EQ(timedFailureMessage(0.0, "x"), "Failed after 0.000s. Error: x");
    EXPECT_EQ(timedFailureMessage(12.34567, "y"), "Failed after 12.346s. Error: y");
}

TEST(SafeError, DescriptionsAreFixedTexts) {
    const std::pair<SafeError, std::string> table[] = {
        {SafeError::network(404), "HTTP_ERR_404"},
        {SafeError::timeout("after 2.5s"), "REQ_TIMEOUT after 2.5s"},
        {SafeError::malformedData(), "DATA_MALFORMED"},
        {SafeError::unknown(), "INTERNAL_FAILURE"},
    };
    for (const auto& [error, text] : table) {
        EXPECT_EQ(error.description(), text);
        EXPECT_EQ(describeError(std::make_exception_ptr(error)), text);
    }
    EXPECT_EQ(SafeError::network(404).kind(), SafeError::Kind::network);
    EXPECT_NE(SafeError::network(404), SafeError::network(500));
}

}  // namespace
}  // namespace fl
