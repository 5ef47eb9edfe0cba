/*
 * Decides text that a shell or a browser page hands over in place of a held-back key.
 * decideRelayed makes the bytes valid UTF-8, lets empty or just-redacted text run, and scans the
 * rest under the processing deadline. A clean result answers run; a finding marks the reply
 * pending and opens the shared violation prompt. Its callback spawns runRelayedAction, which keeps
 * openPrompt_ set only for the secure-share choices, while handleRelayedAction turns the choice
 * into a run, hold or rewrite answer. A redaction for a sender that reports outcomes is recorded
 * only once settleRelayedRedaction hears back.
 */
#include "decision/dlp_brain.h"
#include "decision/redacted_text.h"

#include "diagnostics/measured_operation.h"
#include "policy/policy_severity.h"
#include "runtime/hash.h"

#include <unicode/unistr.h>

namespace fl {

namespace {

constexpr std::string_view PROCESS_EVENT_PHASE = "Brain_Process_Event";
// A command line handed over by a shell is a terminal's, whichever window is in front.
constexpr std::string_view SHELL_APPLICATION_GROUP = "terminal";

// The text as valid UTF-8: each invalid sequence becomes U+FFFD, so the scanner and the engine
// still see the rest of it.
std::string validUtf8(const std::string& bytes) {
    std::string out;
    // The converted string keeps the input's length, so a NUL byte survives as U+0000; that is why
    // decideRelayed checks for NUL separately.
    icu::UnicodeString::fromUTF8(bytes).toUTF8String(out);
    return out;
}

// Only a rewrite carries a payload, the new line; run and hold send an empty one.
relay::Answer runs() { return relay::Answer{relay::Verdict::run, {}}; }
relay::Answer holds() { return relay::Answer{relay::Verdict::hold, {}}; }
relay::Answer rewrites(std::string line) { return relay::Answer{relay::Verdict::rewrite, std::move(line)}; }

// A no-op once a final answer went out, so both the deadline timer and the TimeoutError handler
// may call it and only the first one answers run.
void answerAtDeadline(RelayedReply& reply, Console& console) {
    if (reply.finished()) return;
    console.print("⏱️ [Brain] Processing Timed Out! Failing Open.");
    reply.finish(runs());
}

// Takes the hash by value, so the spawned task owns its copy after the loop iteration that made it
// ends.
Task<void> persistAllowed(AllowListManager& allowList, std::string hash) {
    Task<void> persist = allowList.persist(std::move(hash));
    co_await std::move(persist);
}

}  // namespace

// The final answer of last resort: hold when the sender was told a prompt is open, else run, so a
// sender is never left waiting.
RelayedReply::~RelayedReply() {
    if (!finished_) send_(pendingSent_ ? holds() : runs(), true);
}

// Sent at most once and never after a final answer; the false flag marks it as not final.
void RelayedReply::pending() {
    if (finished_ || pendingSent_) return;
    pendingSent_ = true;
    send_(relay::Answer{relay::Verdict::pending, {}}, false);
}

void RelayedReply::finish(relay::Answer answer) {
    // The first final answer wins; later calls change nothing.
    if (finished_) return;
    finished_ = true;
    send_(answer, true);
}

void RelayedReply::finishAwaitingOutcome(relay::Answer answer, Outcome then) {
    // With no awaiting_ callback this returns without setting finished_, so finishRelayedRedaction
    // checks reportsOutcome first.
    if (finished_ || !awaiting_) return;
    finished_ = true;
    awaiting_(answer, std::move(then));
}

// Holds the text in its own frame while scanAndFilter runs.
Task<std::vector<Entity>> DlpBrain::scanRelayed(std::string text) {
    Task<std::vector<Entity>> scan = scanAndFilter(std::move(text));
    co_return co_await std::move(scan);
}

Task<void> DlpBrain::decideRelayed(RelayedSubmission submission, std::shared_ptr<RelayedReply> reply) {
    // Keeps the brain alive across every suspension below.
    auto self = shared_from_this();
    // Raises eventsInProgress_ for the whole coroutine, so holdsSubmission stays true while
    // deciding; the destructor lowers it on every co_return and on exceptions.
    struct InProgress {
        explicit InProgress(int& n) : count(n) { ++count; }
        ~InProgress() { --count; }
        int& count;
    } inProgress(eventsInProgress_);

    std::string text = validUtf8(submission.text);
    // A line the shell would not get back byte for byte is never rewritten, only decided.
    const bool exactText = text == submission.text && text.find('\0') == std::string::npos;
    const TimePoint started = s_.main.now();
    const std::string via = submission.source == relay::SourceKind::shell ? "shell" : "browser";
    // A line equal to the last redaction is what the sender got back from us, so it runs without a
    // new scan.
    if (text.empty() || text == lastRedactedText_) {
        reply->finish(runs());
        co_return;
    }
    // The sender waits: at the deadline it gets its answer even when the scan cannot be cut
    // short, and whatever the scan finds later has no effect.
    std::weak_ptr<RelayedReply> weakReply = reply;
    Console& console = s_.console;
    // The reply is held weakly, so a reply released before the timer fires is answered by its
    // destructor instead.
    const Cancelable deadline = s_.main.postAfter(PROCESSING_TIMEOUT, [weakReply, &console] {
        if (auto r = weakReply.lock()) answerAtDeadline(*r, console);
    });
    // Cancels the timer on every way out, early returns and exceptions included.
    struct CancelOnExit {
        Cancelable timer;
        ~CancelOnExit() { timer.cancel(); }
    } cancelDeadline{deadline};
    std::vector<Entity> entities;
    try {
        Task<std::vector<Entity>> scan = scanRelayed(text);
        // withTimeout throws TimeoutError when the scan outlasts the deadline; measured reports
        // the phase's duration to telemetry.
        Task<std::vector<Entity>> bounded = withTimeout(PROCESSING_TIMEOUT, std::move(scan));
        Task<std::vector<Entity>> run = measured(s_.telemetry, std::string(PROCESS_EVENT_PHASE), std::move(bounded));
        entities = co_await std::move(run);
    } catch (const TimeoutError&) {
        answerAtDeadline(*reply, s_.console);
        co_return;
    } catch (const CancelledError&) {
        reply->finish(runs());
        co_return;
    } catch (...) {
        s_.console.print("❌ [Brain] Unknown error: " + describeError(std::current_exception()));
        reply->finish(runs());
        co_return;
    }
    // The deadline timer may have answered while the scan was still going; its findings then
    // change nothing.
    if (reply->finished()) co_return;
    if (entities.empty()) {
        s_.console.print("✅ [Brain] Content safe. Letting the command line run.");
        noteDecision(submission.appName, via, "sent", {}, started);
        reply->finish(runs());
        co_return;
    }
    // Sent before the prompt opens, so a reply dropped from here on makes its destructor answer
    // hold rather than run.
    reply->pending();
    noteDecision(submission.appName, via, "held for the user", entities, started);
    showRelayedViolation(submission, std::move(text), exactText, std::move(entities), std::move(reply));
}

void DlpBrain::showRelayedViolation(const RelayedSubmission& submission, std::string text, bool exactText,
                                    std::vector<Entity> entities, std::shared_ptr<RelayedReply> reply) {
    s_.console.print("🚨 [VIOLATION] Sensitive Data Detected");
    const bool shell = submission.source == relay::SourceKind::shell;
    std::optional<PolicyViolation> kept;
    // Each finding is weighed against the policies, and keepMostSevere keeps only the worst
    // violation; a shell line is judged in the terminal group whatever window is in front.
    for (const auto& entity : entities) {
        keepMostSevere(kept, shell ? s_.policies.evaluateInGroup(std::string(SHELL_APPLICATION_GROUP), entity.label, text)
                                   : s_.policies.evaluate(entity.label, text));
    }
    // A synthetic Return keystroke lets the shared prompt and incident code treat the relayed text
    // like a held key; the pid falls back to the sender's own when appPid is 0.
    AgentEvent event;
    event.type = AgentEventType::enterKey;
    event.cgEvent.type = InputEventType::keyDown;
    event.pid = submission.appPid ? submission.appPid : submission.pid;
    event.appName = submission.appName;
    // A terminal rewrite is offered only for a shell line that matches its bytes exactly and that
    // the sanitizer accepts.
    const bool rewritable = shell && exactText && s_.sanitizer.canRewrite(text);
    ViolationContext context{event,        std::move(text), std::move(entities), std::nullopt, std::nullopt,
                             std::nullopt, std::move(kept), rewritable, std::nullopt,
                             shell ? "shell" : "browser", s_.main.now()};
    std::weak_ptr<DlpBrain> weak = weak_from_this();
    // Each prompt gets a new number, and openPrompt_ moves to it, so holdsSubmission reports a
    // held submission until the answer is handled.
    const std::uint64_t prompt = ++promptCount_;
    openPrompt_ = prompt;
    // The callback owns a share of the reply, so the reply lives as long as the prompt keeps the
    // callback; when the brain is already gone, nothing is spawned.
    s_.prompts.showPrompt(context, [weak, context, prompt, reply](const UserAction& action, const PromptDismiss& dismiss) {
        if (dismiss) dismiss();
        auto self = weak.lock();
        if (!self) return;
        spawn(self->s_.main, runRelayedAction(self, action, context, prompt, reply));
    });
}

Task<void> DlpBrain::runRelayedAction(std::shared_ptr<DlpBrain> brain, UserAction action, ViolationContext context,
                                      std::uint64_t prompt, std::shared_ptr<RelayedReply> reply) {
    // Clears openPrompt_ once the answer has been carried out, but only if no newer prompt took
    // its place; secure-share choices keep it, since the prompt stays open for the next choice.
    struct Release {
        DlpBrain& brain;
        std::uint64_t prompt;
        bool keep;
        ~Release() {
            if (!keep && brain.openPrompt_ == prompt) brain.openPrompt_ = 0;
        }
    } release{*brain, prompt,
              action.kind == UserAction::Kind::secureShare || action.kind == UserAction::Kind::redactAndSecureShare};
    Task<void> remedy = brain->handleRelayedAction(std::move(action), std::move(context), std::move(reply));
    co_await std::move(remedy);
}

Task<void> DlpBrain::handleRelayedAction(UserAction action, ViolationContext context,
                                         std::shared_ptr<RelayedReply> reply) {
    switch (action.kind) {
        case UserAction::Kind::ignore: {
            s_.console.print("✅ [Brain] Ignoring sensitive content. Letting the command line run.");
            // The line runs first; each finding's text is then allow-listed by its SHA-256 hash,
            // in memory through a task posted on the main executor and persistently through a
            // spawned task.
            reply->finish(runs());
            AllowListManager& allowList = s_.allowList;
            for (const auto& entity : context.entities) {
                std::string hash = sha256Hex(entity.text);
                s_.main.post([&allowList, hash] { allowList.add(hash); });
                spawn(s_.main, persistAllowed(allowList, std::move(hash)));
            }
            recordIncident(context, IncidentAction::ignore);
            break;
        }
        case UserAction::Kind::terminalSecure: {
            // The scanned text may differ from the shell's bytes; only a line that is the same
            // in both is rewritten.
            const auto sanitized =
                context.terminalRewritable ? s_.sanitizer.sanitize(context.text) : std::nullopt;
            if (!sanitized) {
                s_.console.print(
                    "⚠️ [Terminal Sanitizer] Active buffer did not match standard export criteria. Skipping injection.");
                // Without a rewrite the line stays held, so the shell never runs a line that was
                // not sanitized.
                reply->finish(holds());
                break;
            }
            // Like the paste into a terminal: the user reviews the new line and runs it.
            reply->finish(rewrites(*sanitized));
            break;
        }
        case UserAction::Kind::redact: {
            std::string redacted = buildRedactedText(context.text, context.entities, std::nullopt);
            finishRelayedRedaction(std::move(context), IncidentAction::redact, std::move(redacted), *reply);
            break;
        }
        case UserAction::Kind::sendSecureLinkAndRedact: {
            std::string redacted = buildRedactedText(context.text, context.entities, action.link);
            finishRelayedRedaction(std::move(context), IncidentAction::securely, std::move(redacted), *reply);
            break;
        }
        case UserAction::Kind::sendSecureLink:
            // The secure link replaces the whole line.
            reply->finish(rewrites(action.link));
            break;
        case UserAction::Kind::close:
            reply->finish(holds());
            break;
        case UserAction::Kind::secureShare:
        case UserAction::Kind::redactAndSecureShare:
            // The prompt goes on to its secure-link page; its next choice answers.
            break;
    }
    co_return;
}

void DlpBrain::finishRelayedRedaction(ViolationContext context, IncidentAction action, std::string redacted,
                                      RelayedReply& reply) {
    // A reply that is already finished, for example by the deadline, gets no rewrite and no
    // incident.
    if (reply.finished()) return;
    if (!reply.reportsOutcome()) {
        // A shell's line editor takes the line as given.
        lastRedactedText_ = redacted;
        reply.finish(rewrites(std::move(redacted)));
        recordIncident(context, action);
        return;
    }
    // A page's editor may decline the text: what it did decides what is recorded.
    std::weak_ptr<DlpBrain> weak = weak_from_this();
    // One copy goes out as the answer and the other waits in the callback for the sender's word.
    std::string line = redacted;
    reply.finishAwaitingOutcome(rewrites(std::move(line)),
                                [weak, context = std::move(context), action, redacted = std::move(redacted)](
                                    std::optional<relay::RemedyOutcome> outcome) mutable {
                                    if (auto self = weak.lock())
                                        self->settleRelayedRedaction(context, action, std::move(redacted), outcome);
                                });
}

void DlpBrain::settleRelayedRedaction(const ViolationContext& context, IncidentAction action, std::string redacted,
                                      std::optional<relay::RemedyOutcome> outcome) {
    // Only a verified outcome counts as a remedy; silence or any other outcome is recorded as
    // failedRemedy, and lastRedactedText_ stays as it was, so a later submission of the same text
    // is scanned again.
    if (outcome == relay::RemedyOutcome::verified) {
        s_.console.print("✅ [Brain] Auto-Redaction confirmed by the page: the field reads as the redacted text.");
        lastRedactedText_ = std::move(redacted);
        recordIncident(context, action);
        return;
    }
    s_.console.print(std::string("⚠️ [Brain] ") +
                     (outcome ? "The page's editor did not take the redaction" : "The page did not confirm the redaction") +
                     ": the field may still hold the sensitive data, and the message was not sent.");
    recordIncident(context, IncidentAction::failedRemedy);
}

}  // namespace fl
