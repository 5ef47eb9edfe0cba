#include "ui/prompt_placement.h"
#include "ui/prompt_tips.h"
#include "ui/prompt_view_model.h"

#include "runtime/async.h"
#include "runtime/virtual_executor.h"
#include "sim/sim_preferences.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fl::ui {
namespace {

using namespace std::chrono_literals;

Entity entity(std::string label, std::string text, std::int64_t start) {
    return {std::move(label), text, start, start + static_cast<std::int64_t>(text.size())};
}

ViolationContext context(std::string text, std::vector<Entity> entities, std::optional<PolicyAction> action,
                         std::optional<std::string> group = std::nullopt) {
    ViolationContext c;
    c.text = std::move(text);
    c.entities = std::move(entities);
    if (action) {
        PolicyViolation v;
        v.rule.action = *action;
        v.policyId = "p1";
        v.applicationgroup = std::move(group);
        c.violatedPolicy = v;
    }
    return c;
}

const std::string KEY = "AKIAIOSFODNN7EXAMPLE";

TEST(PromptViewModel, DetectedSecretPhaseByShapeOfTheText) {
    struct Case {
        const char* name;
        ViolationContext ctx;
        DetectedSecretPhase phase;
        std::string secretString;
    };
    const std::string emojiKey = "k\xF0\x9F\x94\x91y";  // 3 characters, 6 bytes
    const std::vector<Case> cases = {
        {"single secret alone", context(KEY, {entity("aws_key", KEY, 0)}, PolicyAction::blockRemediate),
         DetectedSecretPhase::singleSecretOnly, KEY},
        {"single secret counted in characters, not bytes",
         context(emojiKey, {entity("token", emojiKey, 0)}, PolicyAction::blockRemediate),
         DetectedSecretPhase::singleSecretOnly, emojiKey},
        {"single secret inside text",
         context("my key is " + KEY, {entity("aws_key", KEY, 10)}, PolicyAction::blockRemediate),
         DetectedSecretPhase::singleSecretInText, KEY},
        {"several secrets, listed in text order",
         context("b=xyz a=abc", {entity("password", "xyz", 2), entity("api_key", "abc", 8)},
                 PolicyAction::blockRemediate),
         DetectedSecretPhase::multipleSecretsInText, "PASSWORD_1: xyz\nAPI_KEY_2: abc"},
        {"several secrets out of order are sorted by start",
         context("b=xyz a=abc", {entity("api_key", "abc", 8), entity("password", "xyz", 2)},
                 PolicyAction::blockRemediate),
         DetectedSecretPhase::multipleSecretsInText, "PASSWORD_1: xyz\nAPI_KEY_2: abc"},
        {"no entities", context("text", {}, PolicyAction::blockRemediate), DetectedSecretPhase::multipleSecretsInText,
         ""},
        {"terminal export under a redact-capable rule",
         context("export KEY=" + KEY, {entity("aws_key", KEY, 11)}, PolicyAction::blockRemediate, "terminal"),
         DetectedSecretPhase::exportInTerminal, KEY},
        {"terminal under a plain block rule is not an export",
         context(KEY, {entity("aws_key", KEY, 0)}, PolicyAction::block, "terminal"),
         DetectedSecretPhase::singleSecretOnly, KEY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(detectedSecretPhaseFor(c.ctx), c.phase);
        EXPECT_EQ(secretStringFor(c.ctx), c.secretString);
    }
}

std::vector<std::string> titles(const SecurityPromptViewModel& vm) {
    std::vector<std::string> out;
    for (const auto& c : vm.choices()) out.push_back(c.title + (c.inMenu ? " (menu)" : ""));
    return out;
}

TEST(SecurityPromptViewModel, TitleMessageAndChoicesByRuleActionAndPhase) {
    using V = std::vector<std::string>;
    struct Case {
        std::optional<PolicyAction> action;
        DetectedSecretPhase phase;
        std::string title, message;
        V choices;
    };
    const std::vector<Case> cases = {
        {PolicyAction::block, DetectedSecretPhase::singleSecretOnly, "Action Blocked",
         "Ferrowline detected restricted data: aws_key.\nA Policy prevents this data from being sent.",
         V{"Proceed Anyway", "Okay"}},
        {PolicyAction::blockRemediate, DetectedSecretPhase::singleSecretOnly, "Sensitive Data Detected",
         "Ferrowline detected sensitive data: aws_key.\nWould you like to try secure options?",
         V{"Proceed Anyway", "Send Securely"}},
        {PolicyAction::blockRemediate, DetectedSecretPhase::singleSecretInText, "Sensitive Data Detected",
         "Ferrowline detected sensitive data: aws_key.\nWould you like to try secure options?",
         V{"Proceed Anyway", "Redact Now (menu)", "Secure & Replace (menu)"}},
        {PolicyAction::blockRemediate, DetectedSecretPhase::multipleSecretsInText, "Sensitive Data Detected",
         "Ferrowline detected sensitive data: aws_key.\nWould you like to try secure options?",
         V{"Proceed Anyway", "Redact Now (menu)", "Secure & Replace (menu)"}},
        {PolicyAction::blockRemediate, DetectedSecretPhase::exportInTerminal, "Sensitive Data Detected",
         "Ferrowline detected sensitive data: aws_key.\nWould you like to try secure options?",
         V{"Proceed Anyway", "Secure & Replace"}},
        {PolicyAction::warn, DetectedSecretPhase::singleSecretOnly, "Security Warning",
         "Ferrowline detected potential security risk: aws_key.\nSending this may violate company policy.", V{"Close"}},
        {PolicyAction::audit, DetectedSecretPhase::singleSecretOnly, "Sensitive Data Detected",
         "Ferrowline detected potential sensitive data: aws_key.\n", V{"Close"}},
        {std::nullopt, DetectedSecretPhase::singleSecretOnly, "Sensitive Data Detected",
         "Ferrowline detected potential sensitive data: aws_key.\n", V{"Close"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title + " / " + std::to_string(static_cast<int>(c.phase)));
        auto violation = context(KEY, {entity("aws_key", KEY, 0)}, c.action);
        violation.terminalRewritable = true;
        SecurityPromptViewModel vm(violation, c.phase);
        EXPECT_EQ(vm.title(), c.title);
        EXPECT_EQ(vm.message(), c.message);
        EXPECT_EQ(titles(vm), c.choices);
    }
    auto rewritable = context(KEY, {}, PolicyAction::blockRemediate);
    rewritable.terminalRewritable = true;
    SecurityPromptViewModel terminal(rewritable, DetectedSecretPhase::exportInTerminal);
    EXPECT_EQ(terminal.choices().back().action, UserAction::terminalSecure());
    // A line the shell would read differently once rewritten gets no rewrite, only the redaction.
    SecurityPromptViewModel unrewritable(context(KEY, {}, PolicyAction::blockRemediate),
                                         DetectedSecretPhase::exportInTerminal);
    EXPECT_EQ(titles(unrewritable), (V{"Proceed Anyway", "Redact Now"}));
    EXPECT_EQ(unrewritable.choices().back().action, UserAction::redact());
    SecurityPromptViewModel single(context(KEY, {}, PolicyAction::blockRemediate),
                                   DetectedSecretPhase::singleSecretOnly);
    EXPECT_EQ(single.choices().back().action, UserAction::secureShare());
    SecurityPromptViewModel menu(context(KEY, {}, PolicyAction::blockRemediate),
                                 DetectedSecretPhase::multipleSecretsInText);
    EXPECT_EQ(menu.choices()[1].action, UserAction::redact());
    EXPECT_EQ(menu.choices()[2].action, UserAction::redactAndSecureShare());
}

TEST(SecurityPromptViewModel, APromptBackAfterAFailedRemedySaysSoAndOffersTheSameChoices) {
    auto violation = context("my key " + KEY, {entity("aws_key", KEY, 7)}, PolicyAction::blockRemediate);
    const SecurityPromptViewModel first(violation, DetectedSecretPhase::singleSecretInText);
    violation.remedyFailure = "the field still holds it";
    const SecurityPromptViewModel again(violation, DetectedSecretPhase::singleSecretInText);
    EXPECT_EQ(again.title(), "Redaction Failed");
    EXPECT_EQ(again.message(), "the field still holds it");
    EXPECT_EQ(again.choices(), first.choices());
}

TEST(SecurityPromptViewModel, MessageListsDistinctLabelsCutsLongListsThenCountsTheRest) {
    auto message = [](std::vector<Entity> entities) {
        return SecurityPromptViewModel(context("t", std::move(entities), PolicyAction::block),
                                       DetectedSecretPhase::multipleSecretsInText)
            .message();
    };
    const std::string tail = ".\nA Policy prevents this data from being sent.";
    EXPECT_EQ(message({}), "Ferrowline detected restricted data: " + tail);
    EXPECT_EQ(message({entity("X", "1", 0), entity("Y", "2", 2), entity("X", "3", 4)}),
              "Ferrowline detected restricted data: X, Y & 2 more" + tail);
    EXPECT_EQ(message({entity("B", "1", 0), entity("A", "2", 2)}),
              "Ferrowline detected restricted data: A, B & 1 more" + tail);
    // 30 + 2 + 30 characters: cut at 50 (a combining mark stays with its letter).
    const std::string a = std::string(29, 'a') + "e\xCC\x81";
    const std::string b(30, 'b');
    EXPECT_EQ(message({entity(a, "1", 0), entity(b, "2", 2)}),
              "Ferrowline detected restricted data: " + a + ", " + std::string(18, 'b') + "... & 1 more" + tail);
}

struct PromptWorld {
    VirtualExecutor ex;
    std::vector<std::string> secrets;
    std::vector<UserAction> selections;

    PromptViewModel::Sharing sharing() {
        return {ex, [this](std::string secret) -> Task<std::string> { return make(this, std::move(secret)); }};
    }
    static Task<std::string> make(PromptWorld* self, std::string secret) {
        self->secrets.push_back(std::move(secret));
        co_await sleep(1s);
        co_return std::string("https://dash.test/s/1#k");
    }
    std::unique_ptr<PromptViewModel> prompt(ViolationContext ctx) {
        return std::make_unique<PromptViewModel>(std::move(ctx), sharing(),
                                                 [this](const UserAction& a) { selections.push_back(a); });
    }
};

TEST(PromptViewModel, SecureOptionsOpenTheLinkPageAndReportOnlyTheLink) {
    for (bool redact : {false, true}) {
        PromptWorld w;
        auto vm = w.prompt(context("my key is " + KEY, {entity("aws_key", KEY, 10)}, PolicyAction::blockRemediate));
        EXPECT_EQ(vm->phase(), Phase::prompt);
        vm->choose(redact ? UserAction::redactAndSecureShare() : UserAction::secureShare());
        EXPECT_EQ(vm->phase(), Phase::secretShare);
        EXPECT_EQ(vm->shouldRedact(), redact);
        EXPECT_TRUE(w.selections.empty());
        ASSERT_NE(vm->secretShare(), nullptr);
        EXPECT_EQ(vm->secretShare()->phase().kind, SecretShareViewModel::PhaseKind::loading);
        w.ex.advance(1s);
        EXPECT_EQ(w.secrets, std::vector<std::string>{KEY});
        const UserAction expected = redact ? UserAction::sendSecureLinkAndRedact("https://dash.test/s/1#k")
                                           : UserAction::sendSecureLink("https://dash.test/s/1#k");
        EXPECT_EQ(w.selections, std::vector<UserAction>{expected});
    }
}

TEST(PromptViewModel, OtherChoicesAndCloseGoStraightToTheCaller) {
    PromptWorld w;
    auto vm = w.prompt(context(KEY, {entity("aws_key", KEY, 0)}, PolicyAction::blockRemediate));
    vm->choose(UserAction::ignore());
    vm->choose(UserAction::redact());
    vm->choose(UserAction::terminalSecure());
    vm->close();
    EXPECT_EQ(w.selections, (std::vector<UserAction>{UserAction::ignore(), UserAction::redact(),
                                                     UserAction::terminalSecure(), UserAction::close()}));
    EXPECT_EQ(vm->phase(), Phase::prompt);

    // Closed while the link is being made: the caller hears `close`, then nothing once the page goes.
    PromptWorld w2;
    auto vm2 = w2.prompt(context(KEY, {entity("aws_key", KEY, 0)}, PolicyAction::blockRemediate));
    vm2->choose(UserAction::secureShare());
    vm2->close();
    vm2.reset();
    w2.ex.advance(5s);
    EXPECT_EQ(w2.selections, std::vector<UserAction>{UserAction::close()});
}

class RecordingNotifications : public NotificationScheduling {
public:
    std::vector<std::pair<std::string, std::string>> posted;
    std::vector<std::string> identifiers;
    Task<void> scheduleNotification(std::string title, std::string body, NotificationSound, NotificationCategory category,
                                    bool timeSensitive, std::string identifier) override {
        EXPECT_EQ(category, NotificationCategory::defaultCategory);
        EXPECT_FALSE(timeSensitive);
        posted.emplace_back(std::move(title), std::move(body));
        identifiers.push_back(std::move(identifier));
        co_return;
    }
};

TEST(PromptTips, EachTipIsPostedOncePerUser) {
    VirtualExecutor ex;
    sim::SimSettings settings;
    RecordingNotifications notifications;
    int ids = 0;
    PromptTips tips(settings, notifications, ex, [&] { return "id-" + std::to_string(++ids); });

    tips.afterDismiss(UserAction::redact());
    tips.afterDismiss(UserAction::close());
    ex.runUntilIdle();
    EXPECT_TRUE(notifications.posted.empty());

    tips.afterDismiss(UserAction::ignore());
    tips.afterDismiss(UserAction::ignore());
    tips.afterDismiss(UserAction::sendSecureLink("l"));
    tips.afterDismiss(UserAction::sendSecureLinkAndRedact("l"));
    ex.runUntilIdle();
    using P = std::pair<std::string, std::string>;
    EXPECT_EQ(notifications.posted,
              (std::vector<P>{
                  {"Action Logged", "Only use 'Proceed Anyway' if you're certain this information is safe to share. "
                                    "This value will not be flagged again on this account. To undo it, open the "
                                    "Ferrowline window and remove it under \"Allowed values\"."},
                  {"Ferrowline Pro-Tip", "Save time! Use Tray > Ferrowline > 'Send Secret..' to share securely "}}));
    EXPECT_EQ(notifications.identifiers, (std::vector<std::string>{"id-1", "id-2"}));
    EXPECT_EQ(settings.boolValue("hasSeenProceedAnywayTip"), true);
    EXPECT_EQ(settings.boolValue("hasSeenSecretShareTip"), true);

    // Seen in an earlier run: nothing.
    sim::SimSettings seen;
    seen.setValue("hasSeenProceedAnywayTip", true);
    RecordingNotifications none;
    PromptTips later(seen, none, ex, [] { return std::string("x"); });
    later.afterDismiss(UserAction::ignore());
    ex.runUntilIdle();
    EXPECT_TRUE(none.posted.empty());
}

TEST(PromptPlacement, LowerRightOfTheWindowInsideTheWorkArea) {
    const Rect work{{0, 30}, {1920, 1050}};
    const Size panel = PROMPT_PANEL_SIZE;
    // Right edge 20 inside the window's, bottom edge 120 above the window's bottom.
    EXPECT_EQ(promptOrigin(work, Rect{{100, 100}, {800, 600}}, panel), (Point{900 - 360 - 20, 700 - 120 - 150}));
    // No window known: centred.
    EXPECT_EQ(promptOrigin(work, std::nullopt, panel), (Point{960 - 180, 555 - 75}));
    // A window hanging off the right and top of the screen: kept inside.
    EXPECT_EQ(promptOrigin(work, Rect{{1800, -400}, {800, 500}}, panel), (Point{1920 - 360, 30}));
    // A window smaller than the panel near the left edge: beside it, clear of its title bar.
    EXPECT_EQ(promptOrigin(work, Rect{{0, 500}, {100, 100}}, panel), (Point{108, 450}));
}

TEST(PromptPlacement, NeverOverTheFieldOrTheTitleBarNorOffTheScreen) {
    // A chat window at the top of a small screen put the prompt over its title bar and its field.
    const Size panel = PROMPT_PANEL_SIZE;
    for (const Rect& work : {Rect{{0, 0}, {1280, 800}}, Rect{{1280, 0}, {1920, 1080}}}) {
        for (const Size size : {Size{420, 320}, Size{800, 600}, Size{work.size.width, work.size.height - 40}}) {
            for (const double fx : {-0.2, 0.0, 0.3, 0.7}) {
                for (const double fy : {-0.1, 0.0, 0.4, 0.9}) {
                    const Rect window{{work.minX() + fx * work.size.width, work.minY() + fy * work.size.height + 30}, size};
                    for (const double fieldTop : {window.size.height - 50, window.size.height / 2, 10.0}) {
                        const Rect field{{window.minX() + 10, window.minY() + fieldTop}, {window.size.width - 20, 34}};
                        const Point o = promptOrigin(work, window, panel, field);
                        const Rect placed{o, panel};
                        const auto where = ::testing::Message() << "window " << window.minX() << "," << window.minY()
                                                                << " " << size.width << "x" << size.height
                                                                << " field at " << fieldTop;
                        EXPECT_GE(placed.minX(), work.minX()) << where;
                        EXPECT_GE(placed.minY(), work.minY()) << where;
                        EXPECT_LE(placed.maxX(), work.maxX()) << where;
                        EXPECT_LE(placed.maxY(), work.maxY()) << where;
                        const bool overField = placed.minX() < field.maxX() && field.minX() < placed.maxX() &&
                                               placed.minY() < field.maxY() && field.minY() < placed.maxY();
                        EXPECT_FALSE(overField) << where;
                        const bool overTitle = placed.minX() < window.maxX() && window.minX() < placed.maxX() &&
                                               placed.minY() < window.minY() + TITLE_BAR_HEIGHT &&
                                               window.minY() - TITLE_BAR_HEIGHT < placed.maxY();
                        EXPECT_FALSE(overTitle) << where;
                    }
                }
            }
        }
    }
}

TEST(PromptPlacement, ASmallChatAtTheTopGetsItsPromptBelowTheField) {
    const Rect work{{0, 0}, {1280, 800}};
    const Rect chat{{100, 40}, {400, 300}};
    const Rect field{{110, 300}, {380, 30}};
    EXPECT_EQ(promptOrigin(work, chat, PROMPT_PANEL_SIZE, field), (Point{490 - 360, 338}));
}

}  // namespace
}  // namespace fl::ui
