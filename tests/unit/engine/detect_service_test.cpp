// The HTTP rules of the engine, in process: status codes, error bodies and the entity format.

#include "engine/server/detect_service.h"
#include "engine/detect/detector_factory.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace fl::engine {
namespace {

const std::string TOKEN(64, 'a');

std::unique_ptr<detect::SecretDetector> freshDetector() {
    std::string error;
    return detect::buildDetector(std::nullopt, nullptr, error);
}

TEST(DetectServiceAuth, acceptsOnlyTheExactToken) {
    DetectService service(TOKEN);
    EXPECT_TRUE(service.authorized(std::string_view(TOKEN)));
    EXPECT_FALSE(service.authorized(std::nullopt));
    EXPECT_FALSE(service.authorized(std::string_view("")));
    EXPECT_FALSE(service.authorized(std::string_view(TOKEN.substr(1))));
    EXPECT_FALSE(service.authorized(std::string_view(std::string(63, 'a') + "b")));
}

TEST(DetectServiceStartup, healthIsNotReadyUntilTheDetectorArrives) {
    DetectService service(TOKEN);
    EXPECT_EQ(service.health().status, 503);
    service.setDetector(freshDetector());
    EXPECT_EQ(service.health().status, 200);
}

TEST(DetectServiceRequests, rejectsBadBodiesWithJsonErrors) {
    DetectService service(TOKEN);
    service.setDetector(freshDetector());
    const std::pair<std::string, int> cases[] = {
        {"not json", 400},
        {"[1,2]", 400},
        {"{}", 400},
        {R"({"text": 42})", 400},
        {R"({"text": null})", 400},
        {"{\"text\": \"\xC0\xAF\"}", 400},   // overlong UTF-8
        {R"({"text": "\ud800"})", 400},      // lone surrogate escape
        {R"({"text": ""})", 200},
        // Only white space may follow the value; a NUL must not end the body early.
        {std::string("{\"text\":\"a\"}\0garbage", 20), 400},
        {std::string("{\"text\":\"a\"}\0", 13), 400},
        {R"({"text":"a"} x)", 400},
        {R"({"text":"a"}{"text":"b"})", 400},
        {"{\"text\":\"a\"} \r\n\t", 200},
    };
    for (const auto& [body, status] : cases) {
        const Reply reply = service.detect(body);
        EXPECT_EQ(reply.status, status) << body;
        const auto json = nlohmann::json::parse(reply.body);
        if (status != 200) {
            EXPECT_TRUE(json.contains("error")) << reply.body;
        }
    }
    EXPECT_EQ(service.detect(std::string(MAX_BODY_BYTES + 1, ' ')).status, 413);
}

// Nesting is refused before parsing; nested values beside "text" are dropped as they are read.
TEST(DetectServiceRequests, refusesDeepNestingAndIgnoresNestedMembers) {
    DetectService service(TOKEN);
    service.setDetector(freshDetector());
    const std::string deep = R"({"text":"x","a":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
    EXPECT_EQ(service.detect(deep).status, 400);
    EXPECT_EQ(service.postSession(deep).status, 400);
    EXPECT_TRUE(jsonDepthWithin(R"({"a":"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[\"[[[[[["})", 2));
    EXPECT_FALSE(jsonDepthWithin("[[[", 2));

    const std::string nested = R"({"junk":[[1,2],{"a":[3]}],"text":"token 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","more":{"b":{}}})";
    const Reply reply = service.detect(nested);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(nlohmann::json::parse(reply.body)["entities"].size(), 1u);
    EXPECT_EQ(service.detect(R"({"text":{"nested":"x"}})").status, 400) << "a nested \"text\" is no text";
}

TEST(DetectServiceRequests, reportsEntitiesInUtf16UnitsInTextOrder) {
    DetectService service(TOKEN);
    service.setDetector(freshDetector());
    // "😀 " is three UTF-16 units; the password follows a GitHub token.
    const nlohmann::json request = {
        {"text", "\xF0\x9F\x98\x80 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 and password=\"Vx9#mQ2!pLr7\""}};
    const Reply reply = service.detect(request.dump());
    ASSERT_EQ(reply.status, 200);
    const auto json = nlohmann::json::parse(reply.body);
    EXPECT_EQ(json["status"], "found");
    ASSERT_EQ(json["entities"].size(), 2u);
    const auto& first = json["entities"][0];
    EXPECT_EQ(first["label"], "API_KEY");
    EXPECT_EQ(first["type"], "github_token");
    EXPECT_EQ(first["text"], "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");
    EXPECT_EQ(first["start"], 3);
    EXPECT_EQ(first["end"], 43);
    const auto& second = json["entities"][1];
    EXPECT_EQ(second["label"], "PASSWORD");
    EXPECT_EQ(second["text"], "Vx9#mQ2!pLr7");
    EXPECT_EQ(second["start"], 58);
    EXPECT_EQ(second["end"], 70);

    const auto clean = nlohmann::json::parse(service.detect(R"({"text": "nothing to see"})").body);
    EXPECT_EQ(clean["status"], "clean");
    EXPECT_TRUE(clean["entities"].empty());
}

// A length limit inside an extractor (a PuTTY block's 64 KiB) can fall inside a multi-byte character;
// the request must still answer 200 with every other finding.
TEST(DetectServiceRequests, keepsEveryFindingWhenALengthLimitFallsInsideACharacter) {
    DetectService service(TOKEN);
    service.setDetector(freshDetector());
    const std::string others = "\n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 and password=\"Vx9#mQ2!pLr7\"";
    const std::pair<std::string, std::size_t> fillers[] = {
        {"\xE2\x82\xAC", 21830}, {"\xE2\x82\xAC", 21831}, {"\xE2\x82\xAC", 21832},
        {"\xC3\xA9", 32745},     {"\xC3\xA9", 32746},     {"\xF0\x9F\x98\x80", 16372},
        {"\xF0\x9F\x98\x80", 16373}, {"\xF0\x9F\x98\x80", 16374},
    };
    for (const auto& [character, count] : fillers) {
        std::string text = "PuTTY-User-Key-File-2: ssh-rsa\nPrivate-MAC: ";
        for (std::size_t i = 0; i < count; ++i) text += character;
        text += others;
        const Reply reply = service.detect(nlohmann::json{{"text", text}}.dump());
        ASSERT_EQ(reply.status, 200) << count;
        const auto json = nlohmann::json::parse(reply.body);
        std::vector<std::string> found;
        for (const auto& e : json["entities"]) found.push_back(e["text"]);
        ASSERT_GE(found.size(), 2u) << count;
        EXPECT_EQ(found[found.size() - 2], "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") << count;
        EXPECT_EQ(found.back(), "Vx9#mQ2!pLr7") << count;
    }
}

// A request whose client went away stops at the next check instead of running to the end.
TEST(DetectServiceRequests, stopsWhenTheClientIsGone) {
    class Gone final : public detect::StopSignal {
    public:
        bool stopRequested() const override { return true; }
    };
    DetectService service(TOKEN);
    service.setDetector(freshDetector());
    std::string text;
    for (int i = 0; i < 2000; ++i) text += "password=Vx9mQ2pLr7zz ";
    const std::string body = nlohmann::json{{"text", text}}.dump();
    EXPECT_EQ(service.detect(body, Gone()).status, 503);
    const Reply reply = service.detect(body, detect::NeverStop());
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(nlohmann::json::parse(reply.body)["entities"].size(), 2000u);
}

TEST(DetectServiceSession, keepsTheAccessTokenOnlyWhileSignedIn) {
    DetectService service(TOKEN);
    EXPECT_EQ(service.postSession("{}").status, 400);
    EXPECT_EQ(service.postSession(R"({"access_token": 7})").status, 400);
    EXPECT_EQ(service.postSession(R"({"access_token": ""})").status, 400);
    EXPECT_EQ(service.postSession(std::string("{\"access_token\":\"t\"}\0x", 22)).status, 400);
    EXPECT_FALSE(service.hasSession());
    const Reply ok = service.postSession(R"({"access_token": "header.payload.signature"})");
    EXPECT_EQ(ok.status, 200);
    EXPECT_TRUE(service.hasSession());
    EXPECT_EQ(ok.body.find("header.payload"), std::string::npos) << "the token is never echoed";
    EXPECT_EQ(service.deleteSession().status, 200);
    EXPECT_FALSE(service.hasSession());
    EXPECT_EQ(service.deleteSession().status, 200) << "withdrawing twice is harmless";
}

}  // namespace
}  // namespace fl::engine
