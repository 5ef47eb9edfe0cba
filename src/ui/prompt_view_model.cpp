/*
 * Builds a violation prompt. From the context it decides which secure options fit, the text to
 * share, and the warning page's title, message and choices. PromptViewModel works out the phase
 * and secret string before the warning page, which needs the phase. A secure choice creates a
 * SecretShareViewModel, which starts making a link at once and reports back through the same
 * selection callback.
 */
#include "ui/prompt_view_model.h"

#include "detection/text_measure.h"

#include <unicode/brkiter.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace fl::ui {

namespace {

constexpr std::size_t LABEL_LIST_LIMIT = 50;

std::optional<PolicyAction> ruleAction(const ViolationContext& context) {
    // A context without a violated policy gives no action, which the warning page treats like a
    // plain detection.
    if (!context.violatedPolicy) return std::nullopt;
    return context.violatedPolicy->rule.action;
}

// The first `count` user-perceived characters of a UTF-8 text.
std::string firstCharacters(const std::string& utf8, std::size_t count) {
    const icu::UnicodeString text = icu::UnicodeString::fromUTF8(utf8);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    // Without a break iterator this cuts bytes, and the cut can split a multibyte character.
    if (U_FAILURE(status)) return utf8.substr(0, count);
    it->setText(text);
    std::int32_t end = it->first();
    for (std::size_t i = 0; i < count; ++i) {
        const std::int32_t next = it->next();
        // A text shorter than count stops at its end.
        if (next == icu::BreakIterator::DONE) break;
        end = next;
    }
    std::string out;
    text.tempSubString(0, end).toUTF8String(out);
    return out;
}

std::string upper(std::string text) {
    // Works byte by byte through std::toupper, so multibyte characters are left as they are.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

std::string labelList(const std::vector<Entity>& entities) {
    std::vector<std::string> labels;
    for (const auto& e : entities) labels.push_back(e.label);
    std::sort(labels.begin(), labels.end());
    // Labels are sorted and then deduplicated, so entities that share a label name it once.
    labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
    std::string joined;
    for (const auto& label : labels) {
        if (!joined.empty()) joined += ", ";
        joined += label;
    }
    // The cut counts user-perceived characters, not bytes, and keeps 50 of them before the
    // ellipsis.
    if (graphemeCount(joined) > LABEL_LIST_LIMIT) joined = firstCharacters(joined, LABEL_LIST_LIMIT) + "...";
    // The number counts all entities, not the distinct labels: entities labelled A, A and B read
    // "A, B & 2 more".
    if (entities.size() >= 2) joined += " & " + std::to_string(entities.size() - 1) + " more";
    return joined;
}

}  // namespace

DetectedSecretPhase detectedSecretPhaseFor(const ViolationContext& context) {
    // A terminal block-and-remediate rule takes precedence, whatever the number of entities.
    if (context.violatedPolicy && context.violatedPolicy->rule.action == PolicyAction::blockRemediate &&
        context.violatedPolicy->applicationgroup == std::optional<std::string>("terminal"))
        return DetectedSecretPhase::exportInTerminal;
    if (context.entities.size() != 1) return DetectedSecretPhase::multipleSecretsInText;
    // Lengths are compared, not texts. Zero entities also land in the multiple case above.
    return graphemeCount(context.text) == graphemeCount(context.entities.front().text)
               ? DetectedSecretPhase::singleSecretOnly
               : DetectedSecretPhase::singleSecretInText;
}

std::string secretStringFor(const ViolationContext& context) {
    // A single entity is returned bare. Otherwise a password at 2 and a token at 10 give
    // "PASSWORD_1: …" then "TOKEN_2: …"; stable_sort keeps entities with equal starts in their
    // given order.
    if (context.entities.size() == 1) return context.entities.front().text;
    std::vector<Entity> sorted = context.entities;
    std::stable_sort(sorted.begin(), sorted.end(), [](const Entity& a, const Entity& b) { return a.start < b.start; });
    std::string out;
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        if (i > 0) out += '\n';
        out += upper(sorted[i].label) + "_" + std::to_string(i + 1) + ": " + sorted[i].text;
    }
    return out;
}

SecurityPromptViewModel::SecurityPromptViewModel(const ViolationContext& context, DetectedSecretPhase phase) {
    const auto action = ruleAction(context);
    std::string prefix = "potential sensitive data: ";
    std::string sentence;
    title_ = "Sensitive Data Detected";
    // An empty optional compares unequal to every action, so with no policy the default title and
    // a single Close remain.
    if (action == PolicyAction::block) {
        title_ = "Action Blocked";
        prefix = "restricted data: ";
        sentence = "A Policy prevents this data from being sent.";
        choices_ = {{"Proceed Anyway", UserAction::ignore()}, {"Okay", UserAction::close(), true}};
    } else if (action == PolicyAction::blockRemediate) {
        prefix = "sensitive data: ";
        sentence = "Would you like to try secure options?";
        choices_ = {{"Proceed Anyway", UserAction::ignore()}};
        switch (phase) {
            case DetectedSecretPhase::exportInTerminal:
                // A line the shell would not read the same way once rewritten is only redacted.
                if (context.terminalRewritable)
                    choices_.push_back({"Secure & Replace", UserAction::terminalSecure(), true});
                else
                    choices_.push_back({"Redact Now", UserAction::redact(), true});
                break;
            case DetectedSecretPhase::singleSecretOnly:
                choices_.push_back({"Send Securely", UserAction::secureShare(), true});
                break;
            case DetectedSecretPhase::singleSecretInText:
            case DetectedSecretPhase::multipleSecretsInText:
                // Both options are prominent and both sit in the secure-options menu.
                choices_.push_back({"Redact Now", UserAction::redact(), true, false, true});
                choices_.push_back({"Secure & Replace", UserAction::redactAndSecureShare(), true, false, true});
                break;
        }
    } else {
        if (action == PolicyAction::warn) {
            title_ = "Security Warning";
            prefix = "potential security risk: ";
            sentence = "Sending this may violate company policy.";
        }
        choices_ = {{"Close", UserAction::close(), true, true}};
    }
    message_ = "Ferrowline detected " + prefix + labelList(context.entities) + ".\n" + sentence;
    // A failed remedy replaces the title and the message but keeps the choices built above.
    if (context.remedyFailure) {
        title_ = "Redaction Failed";
        message_ = *context.remedyFailure;
    }
}

// Members are initialised in declaration order, so the phase and the secret string are computed
// from the moved-in context_ before securityPrompt_ reads the phase.
PromptViewModel::PromptViewModel(ViolationContext context, Sharing sharing,
                                 std::function<void(const UserAction&)> onSelection)
    : context_(std::move(context)),
      sharing_(std::move(sharing)),
      onSelection_(std::move(onSelection)),
      detectedSecretPhase_(detectedSecretPhaseFor(context_)),
      secretString_(secretStringFor(context_)),
      securityPrompt_(context_, detectedSecretPhase_) {}

void PromptViewModel::choose(const UserAction& action) {
    // Only the warning page accepts choices; once the secure-link page is open, they are ignored.
    if (phase_ != Phase::prompt) return;
    if (action.kind == UserAction::Kind::secureShare || action.kind == UserAction::Kind::redactAndSecureShare) {
        openSecretShare(action.kind == UserAction::Kind::redactAndSecureShare);
        return;
    }
    if (onSelection_) onSelection_(action);
}

void PromptViewModel::close() {
    // A link still being made is dropped when the page goes away with the panel.
    if (onSelection_) onSelection_(UserAction::close());
}

void PromptViewModel::openSecretShare(bool redact) {
    shouldRedact_ = redact;
    // The page is created in prompt mode (not standalone) with the secret string and the redact
    // choice.
    secretShare_ = std::make_unique<SecretShareViewModel>(
        sharing_.main, sharing_.createSecret,
        SecretShareViewModel::Options{secretString_, shouldRedact_, false});
    // The finished link goes straight to the prompt's selection callback.
    secretShare_->setOnComplete([this](const UserAction& action) {
        if (onSelection_) onSelection_(action);
    });
    secretShare_->setOnChange([this] {
        if (onChange_) onChange_();
    });
    phase_ = Phase::secretShare;
    if (onChange_) onChange_();
    // The link is made at once, without waiting for the user.
    secretShare_->generateLink();
}

}  // namespace fl::ui
