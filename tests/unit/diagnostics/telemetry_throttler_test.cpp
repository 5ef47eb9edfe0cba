#include "diagnostics/telemetry_throttler.h"
#include "ports/system_log.h"
#include "runtime/time_format.h"
#include "runtime/virtual_executor.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <stdexcept>

namespace fl {
namespace {

class FakeUploader : public TelemetryUploader {
public:
    Task<void> uploadTelemetry(std::string compactJson) override {
        bodies.push_back(compactJson);
        if (failWith) throw std::runtime_error(*failWith);
        co_return;
    }
    std::vector<std::string> bodies;
    std::optional<std::string> failWith;

    std::vector<std::string> phases() const {
        std::vector<std::string> out;
        for (const auto& body : bodies) out.push_back(nlohmann::json::parse(body).at("phase"));
        return out;
    }
};

class FakeDevice : public TelemetryDeviceFacts {
public:
    std::string osVersion() override { return "Debian GNU/Linux 12 (bookworm) 6.1.0-18-amd64"; }
    std::string networkType() override { return network; }
    std::string network = "Ethernet";
};

class RecordingSystemLog : public SystemLog {
public:
    struct Entry {
        std::string subsystem, category;
        SystemLogLevel level;
        std::string message;
    };
    void write(const std::string& subsystem, const std::string& category, SystemLogLevel level,
               const std::string& message) override {
        entries.push_back({subsystem, category, level, message});
    }
    std::vector<std::string> messages(SystemLogLevel level) const {
        std::vector<std::string> out;
        for (const auto& e : entries) {
            if (e.level == level) out.push_back(e.message);
        }
        return out;
    }
    std::vector<Entry> entries;
};

class TelemetryThrottlerTest : public ::testing::Test {
protected:
    // One report, run to its end.
    void reportNow(const std::string& message, const std::string& phase) {
        throttler.report(message, phase);
        ex.runUntilIdle();
    }

    VirtualExecutor ex;
    FakeUploader uploader;
    FakeDevice device;
    RecordingSystemLog systemLog;
    CapturingConsole console;
    TelemetryThrottler throttler{ex, ex, uploader, device, systemLog, console};
};

TEST_F(TelemetryThrottlerTest, OneRecordPerPhasePerDayCountedFromTheLastSend) {
    reportNow("first", "DB_Save_Incident");
    ex.advance(std::chrono::hours(23));
    reportNow("second", "DB_Save_Incident");
    reportNow("other phase", "Heartbeat_Sync");
    EXPECT_EQ(uploader.phases(), (std::vector<std::string>{"DB_Save_Incident", "Heartbeat_Sync"}));
    EXPECT_EQ(systemLog.messages(SystemLogLevel::debug),
              (std::vector<std::string>{"Throttled error for phase DB_Save_Incident, dropping"}));

    ex.advance(std::chrono::hours(1) - 1ms);  // 1 ms short of the window
    reportNow("third", "DB_Save_Incident");
    EXPECT_EQ(uploader.bodies.size(), 2u);
    ex.advance(1ms);
    reportNow("fourth", "DB_Save_Incident");
    ASSERT_EQ(uploader.bodies.size(), 3u);
    EXPECT_EQ(nlohmann::json::parse(uploader.bodies.back()).at("error_message"), "fourth");
}

TEST_F(TelemetryThrottlerTest, ASuccessInBetweenLetsTheNextFailureThrough) {
    reportNow("first", "Heartbeat_Sync");
    throttler.clearPhase("Heartbeat_Sync");
    reportNow("second", "Heartbeat_Sync");
    throttler.clearPhase("Some_Other_Phase");
    reportNow("third", "Heartbeat_Sync");
    EXPECT_EQ(uploader.phases(), (std::vector<std::string>{"Heartbeat_Sync", "Heartbeat_Sync"}));
}

TEST_F(TelemetryThrottlerTest, AFailedSendStillSilencesThePhaseAndIsLogged) {
    uploader.failWith = "connection refused";
    reportNow("backend down", "Token Rotation");
    reportNow("backend still down", "Token Rotation");
    EXPECT_EQ(uploader.bodies.size(), 1u);
    EXPECT_EQ(systemLog.messages(SystemLogLevel::error),
              (std::vector<std::string>{"⚠️[Remote Logger] Failed to upload logs: connection refused"}));
    EXPECT_TRUE(systemLog.messages(SystemLogLevel::info).empty());

    uploader.failWith.reset();
    throttler.clearPhase("Token Rotation");
    reportNow("back", "Token Rotation");
    EXPECT_EQ(systemLog.messages(SystemLogLevel::info),
              (std::vector<std::string>{"[Remote Logger] Successfully uploaded telemetry for phase: Token Rotation"}));
    for (const auto& entry : systemLog.entries) {
        EXPECT_EQ(entry.subsystem, "com.mornvale.Ferrowline.telemetry");
        EXPECT_EQ(entry.category, "throttler");
    }
}

TEST_F(TelemetryThrottlerTest, PrefixClearingRemovesOnlyPhasesWithThatBeginning) {
    for (const char* phase : {"Python_Engine_Launch_Crash", "Python_Engine_Launch_Fail", "Brain_Process_Event",
                              "Python_Engine", "Keychain_Read_Python_Engine_Launch"}) {
        throttler.report("x", phase);
    }
    throttler.clearPhasePrefix("Python_Engine_Launch");
    ex.runUntilIdle();
    EXPECT_EQ(throttler.reportedPhases(),
              (std::vector<std::string>{"Brain_Process_Event", "Keychain_Read_Python_Engine_Launch", "Python_Engine"}));

    reportNow("again", "Python_Engine_Launch_Crash");
    reportNow("again", "Python_Engine");
    EXPECT_EQ(uploader.bodies.size(), 6u);  // five first reports, then only the cleared phase again
}

TEST_F(TelemetryThrottlerTest, RecordIsPrintedIndentedAndUploadedCompact) {
    device.network = "No Connection";
    reportNow("Failed after 1.500s. Error: boom", "Heartbeat_Sync");

    const std::string timestamp = formatIso8601(ex.wallNow());
    ASSERT_EQ(uploader.bodies.size(), 1u);
    const std::string& body = uploader.bodies[0];
    EXPECT_EQ(body.find('\n'), std::string::npos);
    EXPECT_EQ(nlohmann::json::parse(body), (nlohmann::json{
                                                {"timestamp", timestamp},
                                                {"phase", "Heartbeat_Sync"},
                                                {"error_message", "Failed after 1.500s. Error: boom"},
                                                {"os_version", "Debian GNU/Linux 12 (bookworm) 6.1.0-18-amd64"},
                                                {"network_type", "No Connection"},
                                            }));
    EXPECT_EQ(console.lines(), (std::vector<std::string>{
                                   "\n🚀 [Telemetry Outgoing Payload]:\n"
                                   "{\n"
                                   "  \"error_message\": \"Failed after 1.500s. Error: boom\",\n"
                                   "  \"network_type\": \"No Connection\",\n"
                                   "  \"os_version\": \"Debian GNU/Linux 12 (bookworm) 6.1.0-18-amd64\",\n"
                                   "  \"phase\": \"Heartbeat_Sync\",\n"
                                   "  \"timestamp\": \"" + timestamp + "\"\n"
                                   "}\n"}));
}

TEST_F(TelemetryThrottlerTest, MessageWithBrokenUtf8IsStillSent) {
    reportNow("bad \xff byte", "Scanner_Sidecar_Request");
    ASSERT_EQ(uploader.bodies.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(uploader.bodies[0]).at("error_message"), "bad \xEF\xBF\xBD byte");
}

}  // namespace
}  // namespace fl
