#include "detection/entity_scanner.h"
#include "detection/text_measure.h"
#include "recording_telemetry_reporter.h"
#include "runtime/async.h"
#include "fake_http_client.h"
#include "runtime/virtual_executor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace fl {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;
using Report = RecordingTelemetryReporter::Report;

const std::string TOKEN(64, 'c');

class EntityScannerTest : public ::testing::Test {
protected:
    EntityScannerTest() { client.configure(7001, TOKEN); }

    std::vector<Entity> scanNow(std::string text) {
        auto handle = spawn(ex, scanner.scan(std::move(text)));
        while (!handle.done() && ex.runNext()) {
        }
        ex.runUntilIdle();
        return handle.get();
    }

    VirtualExecutor ex;
    FakeHttpClient http;
    LocalInternalClient client{http};
    RecordingTelemetryReporter telemetry;
    CapturingConsole console;
    EntityScanner scanner{client, ex, telemetry, console};
};

TEST_F(EntityScannerTest, theRequestGoesStraightToTheEngineWithTheTokenAndTheUntrimmedText) {
    http.route("POST", "/detect", FakeReply::status(200, R"({"status":"clean","entities":[]})"));
    EXPECT_TRUE(scanNow("  my text\n").empty());
    ASSERT_EQ(http.requestCount(), 1u);
    const HttpRequest r = *http.lastRequest();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.url, "http://127.0.0.1:7001/detect");
    EXPECT_TRUE(r.noProxy);
    EXPECT_EQ(r.timeout, std::chrono::seconds(2));
    EXPECT_THAT(r.headers, ::testing::UnorderedElementsAre(Pair("Content-Type", "application/json"),
                                                           Pair("X-Ferrow-Token", TOKEN)));
    EXPECT_EQ(nlohmann::json::parse(r.body), (nlohmann::json{{"text", "  my text\n"}}));
    EXPECT_TRUE(console.contains("\u26A1\uFE0F [Scanner] HTTP Req took 0ms"));
    EXPECT_TRUE(telemetry.wasCleared("Scanner_Sidecar_Request"));
}

TEST_F(EntityScannerTest, onlyStatusFoundYieldsTheEntities) {
    const std::string entity = R"({"label":"API_KEY","text":"sk_live_x","start":3,"end":12})";
    struct Case {
        std::string body;
        std::vector<Entity> expected;
    };
    const Case cases[] = {
        {R"({"status":"found","entities":[)" + entity + "]}", {Entity{"API_KEY", "sk_live_x", 3, 12}}},
        {R"({"status":"found","entities":[]})", {}},
        {R"({"status":"clean","entities":[)" + entity + "]}", {}},
        {R"({"status":"FOUND","entities":[)" + entity + "]}", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        http.routeOnce("POST", "/detect", FakeReply::status(200, c.body));
        EXPECT_EQ(scanNow("key sk_live_x"), c.expected);
    }
    EXPECT_TRUE(telemetry.reports().empty());
}

TEST_F(EntityScannerTest, failuresYieldNothingAndAreReportedWithTheirElapsedTime) {
    // Only a scan the engine never answered is handed on as a possible hang; an answer, even a
    // wrong one, shows the engine is alive.
    int unanswered = 0;
    scanner.setOnUnanswered([&] { ++unanswered; });
    struct Case {
        const char* name;
        FakeReply reply;
        std::string error;
        const char* elapsed;
        bool hang = false;
    };
    const Case cases[] = {
        {"server error", FakeReply::status(500, "boom").after(std::chrono::milliseconds(1234)), "HTTP_ERR_500", "1.234"},
        {"not json", FakeReply::status(200, "<html>"), "DATA_MALFORMED", "0.000"},
        {"entity without end",
         FakeReply::status(200, R"({"status":"found","entities":[{"label":"A","text":"b","start":1}]})"),
         "DATA_MALFORMED", "0.000"},
        {"offsets as text",
         FakeReply::status(200, R"({"status":"found","entities":[{"label":"A","text":"b","start":"1","end":2}]})"),
         "DATA_MALFORMED", "0.000"},
        {"no status", FakeReply::status(200, R"({"entities":[]})"), "DATA_MALFORMED", "0.000"},
        {"refused", FakeReply::error(TransportErrorKind::connectionRefused, "Connection refused"), "INTERNAL_FAILURE",
         "0.000"},
        // 👍🏽 is one character of four UTF-16 units; é written as e + combining accent is one too.
        {"slow engine", FakeReply::status(200, "{}").after(std::chrono::seconds(3)),
         "REQ_TIMEOUT Input Length: 6", "2.000", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        telemetry.clear();
        console.clear();
        unanswered = 0;
        http.routeOnce("POST", "/detect", c.reply);
        EXPECT_TRUE(scanNow("ke\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD e\xCC\x81!").empty());
        EXPECT_THAT(telemetry.reports(), ElementsAre(Report{std::string("Failed after ") + c.elapsed + "s. Error: " + c.error,
                                                            "Scanner_Sidecar_Request"}));
        EXPECT_TRUE(console.contains("\u26A0\uFE0F [Scanner] Scan failed: " + c.error));
        EXPECT_FALSE(telemetry.wasCleared("Scanner_Sidecar_Request"));
        EXPECT_EQ(unanswered, c.hang ? 1 : 0);
    }
}

TEST_F(EntityScannerTest, blankTextIsNeverSent) {
    const std::string blanks[] = {"", "   ", "\n\t\r\n ", "\xC2\xA0\xE2\x80\xA8\xE3\x80\x80"};
    for (const auto& text : blanks) EXPECT_TRUE(scanNow(text).empty());
    EXPECT_EQ(http.requestCount(), 0u);
    EXPECT_TRUE(telemetry.reports().empty());
}

TEST_F(EntityScannerTest, aScanAbandonedByItsCallerIsNoEngineFailure) {
    http.route("POST", "/detect", FakeReply::status(200, "{}").held());
    auto handle = spawn(ex, scanner.scan("text"));
    ex.runUntilIdle();
    handle.cancel();
    ex.runUntilIdle();
    ASSERT_TRUE(handle.done());
    EXPECT_TRUE(handle.get().empty());
    EXPECT_TRUE(telemetry.reports().empty());
}

TEST(EntityScannerUnconfigured, sendsNothingBeforeAnEngineWasLaunched) {
    VirtualExecutor ex;
    FakeHttpClient http;
    LocalInternalClient client{http};
    RecordingTelemetryReporter telemetry;
    CapturingConsole console;
    EntityScanner scanner{client, ex, telemetry, console};
    auto health = spawn(ex, scanner.checkHealth());
    auto scan = spawn(ex, scanner.scan("sk_live_4eC39HqLyjWDarjtT1zdp7dc9f2Ab"));
    ex.runUntilIdle();
    EXPECT_FALSE(health.get());
    EXPECT_TRUE(scan.get().empty());
    EXPECT_EQ(http.requestCount(), 0u);
}

TEST_F(EntityScannerTest, healthIsTrueOnlyFor200AndEveryCheckCarriesTheToken) {
    struct Case {
        FakeReply reply;
        bool healthy;
        std::optional<std::string> printed;
    };
    const Case cases[] = {
        {FakeReply::status(200), true, std::nullopt},
        {FakeReply::status(503), false, std::nullopt},
        {FakeReply::status(401), false, std::nullopt},
        {FakeReply::error(TransportErrorKind::connectionRefused, "Could not connect to server"), false,
         "\u26A0\uFE0F [Scanner] Health check failed: Could not connect to server"},
        {FakeReply::status(200).after(std::chrono::milliseconds(1500)), false,
         "\u26A0\uFE0F [Scanner] Health check failed: The request timed out."},
    };
    for (const auto& c : cases) {
        console.clear();
        http.routeOnce("GET", "/health", c.reply);
        auto handle = spawn(ex, scanner.checkHealth());
        while (!handle.done() && ex.runNext()) {
        }
        EXPECT_EQ(handle.get(), c.healthy);
        if (c.printed) {
            EXPECT_THAT(console.lines(), ElementsAre(*c.printed));
        } else {
            EXPECT_TRUE(console.lines().empty());
        }
    }
    for (const auto& r : http.requests()) {
        EXPECT_EQ(r.timeout, std::chrono::seconds(1));
        EXPECT_TRUE(r.noProxy);
        EXPECT_THAT(r.headers, ElementsAre(Pair("X-Ferrow-Token", TOKEN)));
    }
}

TEST(TextMeasure, countsUserPerceivedCharactersAndBlankness) {
    EXPECT_EQ(graphemeCount(""), 0u);
    EXPECT_EQ(graphemeCount("abc"), 3u);
    EXPECT_EQ(graphemeCount("e\xCC\x81"), 1u);                           // e + combining acute
    EXPECT_EQ(graphemeCount("\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB"), 1u);  // woman technologist
    EXPECT_EQ(graphemeCount("\r\n"), 1u);
    EXPECT_TRUE(isBlankText(" \t\n\xC2\x85"));
    EXPECT_FALSE(isBlankText(" x "));
    EXPECT_FALSE(isBlankText("\xE2\x80\x8B"));  // zero-width space is not white space
    EXPECT_FALSE(isBlankText("\xFF"));         // invalid UTF-8 is content
}

}  // namespace
}  // namespace fl
