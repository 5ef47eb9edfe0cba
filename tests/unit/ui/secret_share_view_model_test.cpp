/*
 * Tests the secret-sharing view model on a virtual executor. A fake link maker's coroutine records
 * each secret, sleeps two virtual seconds, then returns a numbered link or throws. Each test
 * builds a World that owns the executor and the fake, and routes the model's completion and
 * dismissal callbacks into a list and a counter. Assertions then read phases, counter text and the
 * reported user actions after virtual time is advanced. The cases cover: waiting for input versus
 * starting at once, redaction only inside a prompt, the blank-input fallback, the 1000-character
 * limit counted in on-screen characters, failure and retry, and that only the latest generation of
 * a still-open model reports a link.
 */
#include "ui/secret_share_view_model.h"

#include "runtime/async.h"
#include "runtime/virtual_executor.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace fl::ui {
namespace {

using namespace std::chrono_literals;
using Kind = SecretShareViewModel::PhaseKind;

// Makes links after two virtual seconds; records what it was asked to encrypt.
struct LinkMaker {
    VirtualExecutor& ex;
    std::vector<std::string> secrets;
    std::string failure;  // thrown instead of answering when set

    // The callback captures this, so the LinkMaker must outlive every model built from it; World
    // holds both for the lifetime of the test.
    SecretShareViewModel::CreateSecret fn() {
        return [this](std::string secret) -> Task<std::string> { return make(this, std::move(secret)); };
    }
    // The push and the count n happen before the first suspension, so n is fixed per call: a
    // second call started while the first still sleeps yields the link numbered 2.
    static Task<std::string> make(LinkMaker* self, std::string secret) {
        self->secrets.push_back(secret);
        const std::size_t n = self->secrets.size();
        co_await sleep(2s);
        // Failure is checked only after the sleep, so a test can clear it before the two seconds
        // pass; a failed call still counts in secrets.
        if (!self->failure.empty()) throw std::runtime_error(self->failure);
        co_return "https://dash.test/secret/" + std::to_string(n) + "#key";
    }
};

struct World {
    VirtualExecutor ex;
    // Declared after ex because it holds a reference to it, and members are built in declaration
    // order.
    LinkMaker maker{ex, {}, {}};
    std::vector<UserAction> completed;
    int dismissed = 0;

    // Several models can be made from one World, and all of them share completed and dismissed, so
    // these see reports from every model.
    std::unique_ptr<SecretShareViewModel> make(SecretShareViewModel::Options options) {
        auto vm = std::make_unique<SecretShareViewModel>(ex, maker.fn(), std::move(options));
        vm->setOnComplete([this](const UserAction& a) { completed.push_back(a); });
        vm->setOnDismiss([this] { ++dismissed; });
        return vm;
    }
};

// Builds n copies of unit, so the byte length grows by the unit's size while the on-screen count
// should stay n.
std::string repeat(const std::string& unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out;
}

TEST(SecretShareViewModel, StandaloneWithoutSecretWaitsForInputThenShowsTheLinkAndCopyReportsIt) {
    World w;
    // The options are secret, redact and standalone: with no secret and standalone set, the model
    // waits on enterSecret instead of loading.
    auto vm = w.make({std::nullopt, false, true});
    EXPECT_EQ(vm->phase().kind, Kind::enterSecret);
    EXPECT_FALSE(vm->canGenerate());
    vm->submit();  // empty field: Return does nothing
    w.ex.runUntilIdle();
    EXPECT_EQ(vm->phase().kind, Kind::enterSecret);

    vm->setSecretInput("  hunter2  ");
    // Blanks are counted too: two plus seven plus two gives 11.
    EXPECT_EQ(vm->counterText(), "11 / 1000");
    vm->submit();
    EXPECT_EQ(vm->phase().kind, Kind::loading);
    // The fake sleeps two virtual seconds, so after one second the phase is still loading and the
    // next second delivers the link.
    w.ex.advance(1s);
    EXPECT_EQ(vm->phase().kind, Kind::loading);
    w.ex.advance(1s);
    ASSERT_EQ(vm->phase().kind, Kind::showLink);
    EXPECT_EQ(vm->phase().text, "https://dash.test/secret/1#key");
    // Surrounding blanks belong to the secret.
    EXPECT_EQ(w.maker.secrets, std::vector<std::string>{"  hunter2  "});
    EXPECT_TRUE(w.completed.empty());

    // In standalone mode nothing is reported until copyLink, which emits sendSecureLink with the
    // shown link.
    vm->copyLink();
    EXPECT_EQ(w.completed, std::vector<UserAction>{UserAction::sendSecureLink("https://dash.test/secret/1#key")});
}

TEST(SecretShareViewModel, InsidePromptReportsTheLinkWithOrWithoutRedaction) {
    for (bool redact : {false, true}) {
        World w;
        // A prompt with a handed-in secret starts in loading with the field prefilled, and it
        // reports the link as soon as it arrives, with no copy step.
        auto vm = w.make({"AKIA-secret", redact, false});
        EXPECT_EQ(vm->phase().kind, Kind::loading);
        EXPECT_EQ(vm->secretInput(), "AKIA-secret");
        // The link is numbered 1, so across construction and this call the fake is asked only
        // once.
        vm->generateLink();
        w.ex.advance(2s);
        const std::string link = "https://dash.test/secret/1#key";
        ASSERT_EQ(w.completed.size(), 1u);
        EXPECT_EQ(w.completed[0],
                  redact ? UserAction::sendSecureLinkAndRedact(link) : UserAction::sendSecureLink(link));
        // The prompt's owner closes it; the page keeps its spinner.
        EXPECT_EQ(vm->phase().kind, Kind::loading);
    }
}

TEST(SecretShareViewModel, StandaloneNeverRedacts) {
    World w;
    auto vm = w.make({"s3cr3t", true, true});
    // Standalone mode forces redact off even though these options ask for it.
    EXPECT_FALSE(vm->redact());
    EXPECT_EQ(vm->phase().kind, Kind::loading);  // a handed-in secret starts at once
    vm->generateLink();
    w.ex.advance(2s);
    vm->copyLink();
    ASSERT_EQ(w.completed.size(), 1u);
    EXPECT_EQ(w.completed[0].kind, UserAction::Kind::sendSecureLink);
}

TEST(SecretShareViewModel, BlankInputFallsBackToTheHandedInSecretOrReportsNothingToEncrypt) {
    World w;
    auto withSecret = w.make({"fallback-secret", false, true});
    // Whitespace-only input counts as blank, unlike the padded secret in the first test, so the
    // handed-in secret is sent instead.
    withSecret->setSecretInput(" \n\t ");
    withSecret->generateLink();
    w.ex.advance(2s);
    EXPECT_EQ(w.maker.secrets, std::vector<std::string>{"fallback-secret"});
    EXPECT_EQ(withSecret->phase().kind, Kind::showLink);

    auto without = w.make({std::nullopt, false, true});
    without->setSecretInput("   ");
    without->generateLink();
    // With no handed-in secret the check fails synchronously: the error phase is set without
    // advancing time and the fake is never called.
    EXPECT_EQ(without->phase(), (SecretShareViewModel::Phase{Kind::error, "No secret content provided."}));
    without->generateLink();  // "Try Again" repeats the check
    EXPECT_EQ(without->phase().text, "No secret content provided.");
    // Only the fallback secret from the first model reached the fake.
    EXPECT_EQ(w.maker.secrets.size(), 1u);
}

TEST(SecretShareViewModel, LimitCountsUserPerceivedCharacters) {
    // Each unit is one character on screen but several bytes (and code points).
    const std::vector<std::string> units = {"a", "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD" /* thumbs up, skin tone */,
                                            "e\xCC\x81" /* e + combining acute */,
                                            "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7"};
    for (const auto& unit : units) {
        SCOPED_TRACE(unit);
        // For each unit, 1001 copies must leave submit ignored, the phase at enterSecret and the
        // fake untouched, while 999 and 1000 go through to a link.
        for (std::size_t n : {999u, 1000u, 1001u}) {
            World w;
            auto vm = w.make({std::nullopt, false, true});
            vm->setSecretInput(repeat(unit, n));
            EXPECT_EQ(vm->characterCount(), n);
            const bool over = n > 1000;
            EXPECT_EQ(vm->isOverLimit(), over);
            EXPECT_EQ(vm->canGenerate(), !over);
            EXPECT_EQ(vm->counterText(), std::to_string(n) + " / 1000" + (over ? " too long" : ""));
            vm->submit();
            w.ex.advance(2s);
            EXPECT_EQ(w.maker.secrets.size(), over ? 0u : 1u);
            EXPECT_EQ(vm->phase().kind, over ? Kind::enterSecret : Kind::showLink);
        }
    }
}

TEST(SecretShareViewModel, FailureShowsTheErrorAndTryAgainStartsOver) {
    World w;
    // The fake throws this text after its sleep, and the error phase must carry it verbatim.
    w.maker.failure = "The request timed out.";
    auto vm = w.make({"s3cr3t", false, false});
    vm->generateLink();
    w.ex.advance(2s);
    EXPECT_EQ(vm->phase(), (SecretShareViewModel::Phase{Kind::error, "The request timed out."}));
    EXPECT_TRUE(w.completed.empty());

    w.maker.failure.clear();
    // Try Again returns to loading at once, and because this model is not standalone it reports
    // completion after the delay.
    vm->generateLink();
    EXPECT_EQ(vm->phase().kind, Kind::loading);
    w.ex.advance(2s);
    EXPECT_EQ(w.completed.size(), 1u);
}

TEST(SecretShareViewModel, OnlyTheLatestGenerationCountsAndClosingDropsALateLink) {
    World w;
    auto vm = w.make({std::nullopt, false, true});
    vm->setSecretInput("first");
    vm->generateLink();
    w.ex.advance(1s);
    // The second generation starts one second into the first; the first finishes at two seconds
    // and the second at three, yet the phase must show link 2.
    vm->setSecretInput("second");
    vm->generateLink();
    w.ex.advance(5s);
    ASSERT_EQ(vm->phase().kind, Kind::showLink);
    EXPECT_EQ(vm->phase().text, "https://dash.test/secret/2#key");

    auto closing = w.make({"late", false, false});
    closing->generateLink();
    w.ex.advance(1s);
    // Dismiss fires its callback at once, and the link that arrives a second later must not be
    // reported.
    closing->dismiss();
    EXPECT_EQ(w.dismissed, 1);
    w.ex.advance(5s);
    EXPECT_TRUE(w.completed.empty());

    auto destroyed = w.make({"gone", false, false});
    destroyed->generateLink();
    w.ex.advance(1s);
    // Destroying the model while its coroutine sleeps must leave completed empty when the sleep
    // ends.
    destroyed.reset();
    w.ex.advance(5s);
    EXPECT_TRUE(w.completed.empty());
}

}  // namespace
}  // namespace fl::ui
