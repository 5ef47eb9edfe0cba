#pragma once

#include "accessibility/accessibility_manager.h"
#include "agent/agent_types.h"
#include "decision/new_incident_processing.h"
#include "decision/prompt_presenter.h"
#include "decision/terminal_secret_sanitizer.h"
#include "decision/user_action.h"
#include "decision/violation_context.h"
#include "detection/dlp_scanner.h"
#include "diagnostics/telemetry_reporter.h"
#include "interception/agent_event.h"
#include "interception/clipboard_helper.h"
#include "interception/submission_hold.h"
#include "policy/allow_list_manager.h"
#include "policy/policy_manager.h"
#include "policy/rules_manager.h"
#include "ports/accessibility.h"
#include "ports/pasteboard.h"
#include "ports/workspace.h"
#include "relay/submission_protocol.h"
#include "runtime/async.h"
#include "runtime/channel.h"
#include "runtime/console.h"
#include "runtime/executor.h"

#include <cstdint>
#include <functional>
#include <memory>
#include "decision/decision_log.h"

#include <optional>
#include <string>
#include <vector>

namespace fl {

// The collaborators of the pipeline that live for the whole process.
struct DlpBrainServices {
    Executor& main;
    Console& console;
    AccessibilityManager& axManager;
    Accessibility& ax;
    Workspace& workspace;
    Pasteboard& pasteboard;
    InputInjector& injector;
    RulesManager& rules;
    AllowListManager& allowList;
    PolicyManager& policies;
    TelemetryReporter& telemetry;
    PromptPresenter& prompts;
    NewIncidentProcessing& incidents;
    TerminalSecretSanitizer& sanitizer;
    // Where each decision is written (the log file); none in tests that do not look.
    DecisionLog* decisions = nullptr;
};

// A text handed over by another process of the user (a shell's line editor), in place of a
// held-back key: there is no element to read or write, the sender applies the verdict itself.
struct RelayedSubmission {
    relay::SourceKind source = relay::SourceKind::shell;
    // The process waiting for the verdict (the shell).
    Pid pid = 0;
    // The application it runs in (the terminal), when known, else the sender itself; and its
    // lower-cased name, which incidents carry.
    Pid appPid = 0;
    std::string appName;
    // Raw bytes: not necessarily UTF-8, may hold NUL.
    std::string text;
};

// The way back to a sender that waits. The first final answer wins; a reply dropped without one
// lets the text run when nothing was found yet, and keeps it held once a prompt had opened.
class RelayedReply {
public:
    using Send = std::function<void(const relay::Answer& answer, bool final)>;
    // The sender's word on a rewrite: nothing when it said nothing in time, closed, or said
    // something unreadable.
    using Outcome = std::function<void(std::optional<relay::RemedyOutcome> outcome)>;
    using SendAwaiting = std::function<void(const relay::Answer& answer, Outcome then)>;
    // `awaiting`, for a sender that reports what became of a rewrite (a page does; a shell's
    // line editor takes the line as it is).
    explicit RelayedReply(Send send, SendAwaiting awaiting = {})
        : send_(std::move(send)), awaiting_(std::move(awaiting)) {}
    ~RelayedReply();
    RelayedReply(const RelayedReply&) = delete;
    RelayedReply& operator=(const RelayedReply&) = delete;

    // The prompt is open: the sender stops counting its decision deadline.
    void pending();
    void finish(relay::Answer answer);
    bool finished() const { return finished_; }
    bool reportsOutcome() const { return static_cast<bool>(awaiting_); }
    // The final answer, and `then` once with the sender's word on it. Only for a sender that
    // reports outcomes, and only for the first final answer.
    void finishAwaitingOutcome(relay::Answer answer, Outcome then);

private:
    Send send_;
    SendAwaiting awaiting_;
    bool pendingSent_ = false;
    bool finished_ = false;
};

// Consumes the held-back submissions of one protection run, one at a time: finds the text about
// to be sent, scans it, and either lets the action through or opens the violation prompt, whose
// answer it then carries out. Lives on the main executor; create it with `create`.
class DlpBrain : public std::enable_shared_from_this<DlpBrain> {
public:
    using Stream = std::shared_ptr<AsyncChannel<AgentEvent>>;
    using StatusCallback = std::function<void(std::optional<AgentStatus>)>;

    static constexpr Duration PROCESSING_TIMEOUT = std::chrono::milliseconds(2500);
    static constexpr Duration RETRY_PAUSE = std::chrono::milliseconds(200);
    static constexpr Duration HUD_DELAY = std::chrono::milliseconds(300);
    static constexpr Duration REINJECT_PAUSE = std::chrono::milliseconds(100);
    static constexpr int MAX_CLICK_RETRIES = 12;
    static constexpr Duration ACTIVATION_POLL = std::chrono::milliseconds(50);
    static constexpr int ACTIVATION_POLLS = 20;
    static constexpr Duration VERIFY_PAUSE = std::chrono::milliseconds(50);
    static constexpr int VERIFY_READS = 10;
    static constexpr int PASTE_VERIFY_READS = 40;
    static constexpr std::string_view REMEDY_FAILED_MESSAGE =
        "Ferrowline could not redact this field: it still holds the sensitive data, and your message "
        "was not sent.\nEdit the text yourself, or choose again.";
    static constexpr Duration PASTE_DELAY = std::chrono::milliseconds(100);
    // How often the field of an open prompt is read to see whether it still holds the scanned text.
    static constexpr Duration PROMPT_FIELD_WATCH_INTERVAL = std::chrono::milliseconds(250);
    // How long a re-injected key waits for the user to let go of the same key: a press of a key
    // that is still down is lost on its way (X drops it, macOS merges it).
    static constexpr Duration KEY_RELEASE_WAIT = std::chrono::milliseconds(1000);
    static constexpr Duration KEY_RELEASE_POLL = std::chrono::milliseconds(10);
    static constexpr std::string_view INITIALIZING_STATUS = "Initializing protection...";

    // `inputMonitor` only tells whether the run's input monitor still exists: once it is gone,
    // nothing is injected any more.
    static std::shared_ptr<DlpBrain> create(Stream stream, DlpScannerProtocol& scanner,
                                            std::weak_ptr<const void> inputMonitor, StatusCallback statusCallback,
                                            DlpBrainServices services);
    ~DlpBrain();
    DlpBrain(const DlpBrain&) = delete;
    DlpBrain& operator=(const DlpBrain&) = delete;

    // Processes events until the stream finishes (or the task is cancelled).
    Task<void> runConsumerLoop();
    // One event, under the processing deadline. A decision that misses the deadline lets the
    // action through once; the late analysis then has no further effect.
    Task<void> processEvent(AgentEvent event);
    // Carries out the user's answer to a prompt.
    Task<void> handleUserAction(UserAction action, ViolationContext context);
    // Decides a relayed submission with the same rules, engine, policies and allow-list as a
    // held-back key, under the same deadline (missed: it runs), and opens the same prompt.
    Task<void> decideRelayed(RelayedSubmission submission, std::shared_ptr<RelayedReply> reply);
    // Carries out the user's answer for a relayed submission: the verdict goes to the sender.
    Task<void> handleRelayedAction(UserAction action, ViolationContext context, std::shared_ptr<RelayedReply> reply);
    // Protection runs: the run's input monitor is still there.
    bool protecting() const { return monitorAlive(); }

    // Local rules first (they spare the engine), then the scanner; allow-listed findings dropped.
    Task<std::vector<Entity>> scanAndFilter(std::string text);

    void cancelPendingHudTask();
    const std::string& lastRedactedText() const { return lastRedactedText_; }
    // Submissions handed to the detection engine (those the local rules did not settle).
    std::uint64_t engineScans() const { return engineScans_; }
    // A submission is held back: an event is being decided, or its prompt waits for the user (or
    // the user's answer is being carried out).
    bool holdsSubmission() const { return eventsInProgress_ > 0 || openPrompt_ != 0; }
    // Shared with the input monitor, which holds keys of the app whose prompt is open.
    void setSubmissionHold(std::shared_ptr<SubmissionHold> hold) { hold_ = std::move(hold); }

private:
    DlpBrain(Stream stream, DlpScannerProtocol& scanner, std::weak_ptr<const void> inputMonitor,
             StatusCallback statusCallback, DlpBrainServices services);

    static Task<void> runRelayedAction(std::shared_ptr<DlpBrain> brain, UserAction action, ViolationContext context,
                                       std::uint64_t prompt, std::shared_ptr<RelayedReply> reply);
    Task<std::vector<Entity>> scanRelayed(std::string text);
    void showRelayedViolation(const RelayedSubmission& submission, std::string text, bool exactText,
                              std::vector<Entity> entities, std::shared_ptr<RelayedReply> reply);
    // Hands the sender a redaction; it is recorded as `action` once the sender's field holds it,
    // and as a failed remedy when the sender says it does not, or says nothing.
    void finishRelayedRedaction(ViolationContext context, IncidentAction action, std::string redacted,
                                RelayedReply& reply);
    void settleRelayedRedaction(const ViolationContext& context, IncidentAction action, std::string redacted,
                                std::optional<relay::RemedyOutcome> outcome);
    static Task<void> runUserAction(std::shared_ptr<DlpBrain> brain, UserAction action, ViolationContext context,
                                    std::uint64_t prompt);
    Task<void> handleClick(AgentEvent event, int retry);
    Task<void> retryClick(AgentEvent event, int retry);
    void abortRetry(const AgentEvent& event);
    Task<void> handleEnter(AgentEvent event);
    // A Return (or Space) on a focused submit control: the field next to it is what goes out.
    Task<void> handleFocusedSubmit(AgentEvent event, AxElement submit);
    // The field's text read: a clean (or already redacted) one goes out, anything found is prompted.
    Task<void> judgeFieldText(AgentEvent event, std::string text, std::optional<AxElement> input,
                              std::optional<AxElement> submit, std::optional<Point> anchor);
    // While the prompt for `pid` waits for its answer, another attempt to send goes to the prompt.
    bool redirectToOpenPrompt(const AgentEvent& event);
    void forgetUnansweredPrompt();
    static Task<void> watchPromptField(std::weak_ptr<DlpBrain> weak, std::uint64_t prompt, ViolationContext context);
    // Whether the field still holds exactly the text that was scanned.
    bool fieldStillHolds(const ViolationContext& context, bool announce);
    // Lets the user's own press of the submit key end before the same key is re-created.
    Task<void> waitForKeyRelease(KeyCode key);
    Task<void> passThrough(std::optional<AxElement> input, std::optional<AxElement> submit, AgentEvent event);
    void showViolation(const AgentEvent& event, std::string text, std::vector<Entity> entities,
                       std::optional<AxElement> focused, std::optional<AxElement> clicked,
                       std::optional<Point> clickLocation);
    Task<void> showInitializingStatusLater();
    void publishStatus(std::optional<AgentStatus> status);
    bool monitorAlive() const { return !inputMonitor_.expired(); }
    void failOpen(const AgentEvent& event);

    // Remedies.
    // True once the field reads back as `newText`; the write goes through the accessibility
    // interface first and, when that is refused or does not show, through select-all and paste.
    Task<bool> redact(const ViolationContext& context, std::string newText, const std::string& appName);
    bool writeField(const AxElement& element, const std::string& newText);
    Task<bool> verifyField(AxElement element, Pid pid, std::string expected, int reads);
    Task<bool> pasteIntoField(AxElement element, Pid pid, std::string newText, bool terminal);
    void confirmRedaction(std::string newText);
    // The remedy did not take: recorded as such, and the prompt comes back saying so while the
    // submission stays held.
    void remedyFailed(ViolationContext context);
    void reopenAfterFailure(ViolationContext context);
    void openPrompt(ViolationContext context);
    Task<void> ignoreAndAllow(const ViolationContext& context);
    Task<void> secureTerminal(const ViolationContext& context);
    void recordIncident(const ViolationContext& context, IncidentAction action);
    // One line for the log: what was decided for the submission `event` started at `since`.
    void noteDecision(const AgentEvent& event, std::string outcome, const std::vector<Entity>& entities = {});
    void noteDecision(std::string app, std::string via, std::string outcome, const std::vector<Entity>& entities,
                      TimePoint since);
    Task<void> waitUntilActive(Pid pid, bool announce);
    bool isActive(Pid pid);

    Stream stream_;
    DlpScannerProtocol& scanner_;
    std::weak_ptr<const void> inputMonitor_;
    StatusCallback statusCallback_;
    DlpBrainServices s_;
    ClipboardHelper clipboardHelper_;
    std::string lastRedactedText_;
    int eventsInProgress_ = 0;
    // When the event being decided reached the pipeline.
    TimePoint decisionStart_{};
    // The prompt that holds a submission (a new prompt replaces the previous one); 0 when none.
    std::uint64_t openPrompt_ = 0;
    std::uint64_t promptCount_ = 0;
    // The prompt on show that has no answer yet, and the app whose submission it holds.
    std::uint64_t unansweredPrompt_ = 0;
    Pid unansweredPid_ = 0;
    std::shared_ptr<SubmissionHold> hold_;
    TaskHandle<void> pendingHUDTask_;
    TaskHandle<void> promptWatch_;
    std::uint64_t engineScans_ = 0;
};

}  // namespace fl
