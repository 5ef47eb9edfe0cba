/*
 * Decides, for each intercepted Return, Space or click, whether the text about to be sent may go.
 * runConsumerLoop pulls events one at a time, and processEvent runs each one under
 * PROCESSING_TIMEOUT, letting it through unscanned if time runs out. handleEnter and handleClick
 * find the field's text, with clicks retried up to MAX_CLICK_RETRIES; scanAndFilter runs local
 * rules and then the scanner and drops allow-listed findings; clean text is re-sent by
 * passThrough. Findings open a prompt that holds the app's submission. openPrompt_,
 * unansweredPrompt_ and unansweredPid_ tie later events, the user's answer and the field watcher
 * to that one prompt.
 */
#include "decision/dlp_brain.h"

#include "diagnostics/measured_operation.h"
#include "policy/policy_severity.h"
#include "ports/ax_names.h"
#include "runtime/hash.h"

namespace fl {

// Keeps the brain alive while the user's answer is carried out; the submission is held until then.
Task<void> DlpBrain::runUserAction(std::shared_ptr<DlpBrain> brain, UserAction action, ViolationContext context,
                                   std::uint64_t prompt) {
    // Its destructor runs whenever the coroutine frame ends, whether by completion, error or
    // destruction, so the hold is released on every path. It does nothing if openPrompt_ no longer
    // names this prompt.
    struct Release {
        DlpBrain& brain;
        std::uint64_t prompt;
        ~Release() {
            if (brain.openPrompt_ != prompt) return;
            brain.openPrompt_ = 0;
            if (brain.hold_) brain.hold_->release();
        }
    } release{*brain, prompt};
    // Answered: the prompt is gone, and the next send is decided afresh.
    if (brain->unansweredPrompt_ == prompt) brain->unansweredPrompt_ = 0;
    // The brain parameter lives in the coroutine frame, so this shared_ptr keeps the object alive
    // until the remedy finishes.
    Task<void> remedy = brain->handleUserAction(std::move(action), std::move(context));
    co_await std::move(remedy);
}

namespace {

constexpr std::string_view PROCESS_EVENT_PHASE = "Brain_Process_Event";

// Only these three names are produced here: any non-click event whose key is not Space counts as
// Return.
std::string viaOf(const AgentEvent& event) {
    if (event.type == AgentEventType::click) return "click";
    return event.cgEvent.keyCode == key_code::SPACE ? "Space" : "Return";
}

}  // namespace

// The object is built only into a shared_ptr because processEvent calls shared_from_this and
// openPrompt calls weak_from_this, and both need an owning shared_ptr.
std::shared_ptr<DlpBrain> DlpBrain::create(Stream stream, DlpScannerProtocol& scanner,
                                           std::weak_ptr<const void> inputMonitor, StatusCallback statusCallback,
                                           DlpBrainServices services) {
    return std::shared_ptr<DlpBrain>(
        new DlpBrain(std::move(stream), scanner, std::move(inputMonitor), std::move(statusCallback), services));
}

DlpBrain::DlpBrain(Stream stream, DlpScannerProtocol& scanner, std::weak_ptr<const void> inputMonitor,
                   StatusCallback statusCallback, DlpBrainServices services)
    : stream_(std::move(stream)),
      scanner_(scanner),
      inputMonitor_(std::move(inputMonitor)),
      statusCallback_(std::move(statusCallback)),
      s_(services),
      clipboardHelper_(services.injector, services.console) {}

// Both spawned tasks are cancelled along with the brain.
DlpBrain::~DlpBrain() {
    pendingHUDTask_.cancel();
    promptWatch_.cancel();
}

void DlpBrain::publishStatus(std::optional<AgentStatus> status) {
    if (statusCallback_) statusCallback_(std::move(status));
}

void DlpBrain::cancelPendingHudTask() { pendingHUDTask_.cancel(); }

Task<void> DlpBrain::runConsumerLoop() {
    s_.console.print("[Brain] Consumer Loop Started");
    for (;;) {
        // Events are handled strictly one after another: the next one is not pulled until
        // processEvent has returned, and an empty optional ends the loop.
        std::optional<AgentEvent> event = co_await stream_->next();
        if (!event) break;
        Task<void> step = processEvent(std::move(*event));
        co_await std::move(step);
    }
    // A cancelled loop was stopped by its owner; only a finished stream is announced.
    if (!co_await isCancelled()) s_.console.print("[Brain] Stream closed.");
}

// Does nothing when the input monitor is gone. A Space is typed again with its original flags, a
// Return with no flags and ClipboardHelper::MAGIC_NUMBER, and anything else is replayed as a click
// at the event's location.
void DlpBrain::failOpen(const AgentEvent& event) {
    if (!monitorAlive()) return;
    if (event.type == AgentEventType::enterKey && event.cgEvent.keyCode == key_code::SPACE) {
        clipboardHelper_.injectSpace(event.pid, event.flags.value_or(0));
    } else if (event.type == AgentEventType::enterKey) {
        clipboardHelper_.injectEnter(event.pid, 0, ClipboardHelper::MAGIC_NUMBER);
    } else {
        clipboardHelper_.injectClick(event.pid, event.location);
    }
}

Task<void> DlpBrain::processEvent(AgentEvent event) {
    // self keeps the brain alive across the awaits below.
    auto self = shared_from_this();
    // eventsInProgress_ goes up for the whole call and comes down on every exit, including
    // exceptions.
    struct InProgress {
        explicit InProgress(int& n) : count(n) { ++count; }
        ~InProgress() { --count; }
        int& count;
    } inProgress(eventsInProgress_);
    // A redirected event is consumed here, before decisionStart_ is set, so it records no
    // decision.
    if (redirectToOpenPrompt(event)) co_return;
    decisionStart_ = s_.main.now();
    try {
        Task<void> operation = event.type == AgentEventType::enterKey ? handleEnter(event) : handleClick(event, 0);
        // The deadline bounds the handler, and measured times the bounded run under
        // PROCESS_EVENT_PHASE.
        Task<void> bounded = withTimeout(PROCESSING_TIMEOUT, std::move(operation));
        Task<void> run = measured(s_.telemetry, std::string(PROCESS_EVENT_PHASE), std::move(bounded));
        co_await std::move(run);
    } catch (const TimeoutError&) {
        // On the deadline the HUD task and the status are cleared, and then the event is let
        // through and recorded as such.
        s_.console.print("⏱️ [Brain] Processing Timed Out! Failing Open.");
        cancelPendingHudTask();
        publishStatus(std::nullopt);
        failOpen(event);
        noteDecision(event, "let through unscanned at the deadline");
    } catch (const CancelledError&) {
        // The run is being stopped: nothing more to decide.
        cancelPendingHudTask();
    } catch (...) {
        s_.console.print("❌ [Brain] Unknown error: " + describeError(std::current_exception()));
    }
}

bool DlpBrain::redirectToOpenPrompt(const AgentEvent& event) {
    // Only events from the same process as the unanswered prompt are considered for redirection.
    if (unansweredPrompt_ == 0 || unansweredPid_ != event.pid) return false;
    // A Space the tap held without knowing where it went is typed when it went to the field.
    if (event.type == AgentEventType::enterKey && event.cgEvent.keyCode == key_code::SPACE) {
        // A held Space that lands in an input target is ordinary typing, so it takes the normal
        // path.
        const auto focused = s_.axManager.focusedElementNow();
        if (focused && s_.axManager.isInputTarget(*focused)) return false;
    }
    // When the prompt can be raised, the event is consumed and the prompt is brought forward
    // instead of scanning again.
    if (!s_.prompts.raisePrompt()) {
        // Closed or replaced without an answer: nothing waits on it any more.
        forgetUnansweredPrompt();
        return false;
    }
    s_.console.print("✋ [Brain] A prompt is waiting for this submission. Bringing it forward.");
    return true;
}

void DlpBrain::forgetUnansweredPrompt() {
    // The hold is released only if the forgotten prompt is still the open one, so a prompt whose
    // answer is still being carried out keeps its hold.
    if (openPrompt_ == unansweredPrompt_) {
        openPrompt_ = 0;
        if (hold_) hold_->release();
    }
    unansweredPrompt_ = 0;
}

Task<void> DlpBrain::handleEnter(AgentEvent event) {
    Task<std::optional<AxElement>> lookup = s_.axManager.getFocusedElement();
    // The checks run in this order: a focused submit control is handled as its click; otherwise a
    // Space is typed back; otherwise a readable input target is judged; otherwise Return passes
    // unscanned.
    const std::optional<AxElement> focused = co_await std::move(lookup);
    // Tab to the send button and Return (or Space) sends as a click on it would.
    if (focused && !s_.axManager.isInputTarget(*focused) && s_.axManager.isSubmitControl(*focused)) {
        Task<void> submit = handleFocusedSubmit(event, *focused);
        co_await std::move(submit);
        co_return;
    }
    if (event.cgEvent.keyCode == key_code::SPACE) {
        // The tap held a Space meant for a button that no longer has the focus: it is typed as it was.
        if (co_await isCancelled()) co_return;
        if (monitorAlive()) clipboardHelper_.injectSpace(event.pid, event.flags.value_or(0));
        co_return;
    }
    std::optional<std::string> text;
    if (focused && s_.axManager.isInputTarget(*focused)) text = s_.axManager.getText(*focused);
    if (text) {
        Task<void> judged = judgeFieldText(std::move(event), std::move(*text), focused, std::nullopt, std::nullopt);
        co_await std::move(judged);
        co_return;
    }
    s_.console.print("⚠️ [Brain] Context unrecognized or text collection unmapped — passing keystroke.");
    // Past the deadline the fail-open has the last word.
    if (co_await isCancelled()) co_return;
    noteDecision(event, "let through unscanned (no readable field)");
    if (monitorAlive()) clipboardHelper_.injectEnter(event.pid, 0, ClipboardHelper::MAGIC_NUMBER);
}

Task<void> DlpBrain::judgeFieldText(AgentEvent event, std::string text, std::optional<AxElement> input,
                                    std::optional<AxElement> submit, std::optional<Point> anchor) {
    // Text equal to lastRedactedText_ skips the scan and goes straight through.
    if (text == lastRedactedText_) {
        s_.console.print("✅ [Brain] Content redacted already. Re-injecting.");
        noteDecision(event, "sent (redacted already)");
        Task<void> pass = passThrough(input, submit, event);
        co_await std::move(pass);
        co_return;
    }
    Task<std::vector<Entity>> scan = scanAndFilter(text);
    std::vector<Entity> entities = co_await std::move(scan);
    if (entities.empty()) {
        s_.console.print("✅ [Brain] Content safe. Re-injecting.");
        noteDecision(event, "sent");
        Task<void> pass = passThrough(input, submit, event);
        co_await std::move(pass);
    } else if (!co_await isCancelled()) {
        showViolation(event, std::move(text), std::move(entities), input, submit, anchor);
    }
}

Task<void> DlpBrain::handleFocusedSubmit(AgentEvent event, AxElement submit) {
    // Without a frame there is no point to search from, so input stays empty and the key passes
    // unscanned.
    const auto frame = s_.ax.frame(submit);
    const Point centre = frame ? Point{frame->midX(), frame->midY()} : Point{};
    const std::optional<AxElement> input = frame ? s_.axManager.findInputNear(centre) : std::nullopt;
    std::optional<std::string> text;
    if (input) text = s_.axManager.getText(*input);
    if (!input || !text) {
        s_.console.print("⚠️ [Brain] Context unrecognized or text collection unmapped — passing keystroke.");
        if (co_await isCancelled()) co_return;
        noteDecision(event, "let through unscanned (no readable field)");
        // Only the submit control is passed, so passThrough presses it instead of typing Return.
        Task<void> pass = passThrough(std::nullopt, submit, event);
        co_await std::move(pass);
        co_return;
    }
    Task<void> judged = judgeFieldText(std::move(event), std::move(*text), input, submit, centre);
    co_await std::move(judged);
}

Task<void> DlpBrain::handleClick(AgentEvent event, int retry) {
    const std::optional<AxElement> input = s_.axManager.findInputNear(event.location);
    std::optional<std::string> text;
    if (input) text = s_.axManager.getText(*input);
    if (input && text) {
        if (co_await isCancelled()) co_return;
        // A retry may have shown the initializing status, so it is cleared before judging.
        if (retry > 0) publishStatus(std::nullopt);
        if (*text == lastRedactedText_) {
            s_.console.print("✅ [Brain] Content redacted already. Re-injecting.");
            noteDecision(event, "sent (redacted already)");
            // The clicked element is the control that passThrough presses.
            Task<void> pass = passThrough(input, event.element, event);
            co_await std::move(pass);
            co_return;
        }
        Task<std::vector<Entity>> scan = scanAndFilter(*text);
        std::vector<Entity> entities = co_await std::move(scan);
        if (entities.empty()) {
            s_.console.print("✅ [Brain] Content safe. Re-injecting.");
            noteDecision(event, "sent");
            Task<void> pass = passThrough(input, event.element, event);
            co_await std::move(pass);
        } else if (!co_await isCancelled()) {
            showViolation(event, std::move(*text), std::move(entities), input, event.element, event.location);
        }
        co_return;
    }
    // Retry counting: a failing handleClick(0) calls retryClick(1), which ends in handleClick(1),
    // and so on. Once retry reaches MAX_CLICK_RETRIES, the click is sent unscanned.
    if (retry >= MAX_CLICK_RETRIES) {
        if (co_await isCancelled()) co_return;
        publishStatus(std::nullopt);
        if (monitorAlive()) clipboardHelper_.injectClick(event.pid, event.location);
        co_return;
    }
    s_.console.print("[Brain] Text/Input not found. Retrying (" + std::to_string(retry) + ")...");
    Task<void> next = retryClick(std::move(event), retry + 1);
    co_await std::move(next);
}

Task<void> DlpBrain::retryClick(AgentEvent event, int retry) {
    // A retry loop that missed the deadline stops here; the fail-open lets the click through.
    if (co_await isCancelled()) {
        cancelPendingHudTask();
        co_return;
    }
    // Each retry first checks that the clicked app is still in front and that the point still
    // belongs to it. A change in either lets the click through via abortRetry.
    const auto front = s_.workspace.frontmostApplication();
    if (!front || front->pid != event.pid) {
        s_.console.print("🏃 [Brain] App switched. Aborting retry loop.");
        abortRetry(event);
        co_return;
    }
    if (const auto hit = s_.axManager.elementAtPosition(event.location)) {
        // An owner that cannot be read counts as 0.
        const Pid owner = s_.axManager.pidOfElement(*hit).value_or(0);
        if (owner != front->pid) {
            s_.console.print("🚫 [Brain] Mouse moved to different app (PID: " + std::to_string(owner) + "). Aborting.");
            abortRetry(event);
            co_return;
        }
    }
    // Only the first retry wakes the app and schedules the initializing HUD after HUD_DELAY,
    // replacing any earlier HUD task.
    if (retry == 1) {
        s_.axManager.wakeUp(front->pid);
        pendingHUDTask_.cancel();
        pendingHUDTask_ = spawn(s_.main, showInitializingStatusLater());
    }
    (void)co_await sleep(RETRY_PAUSE);
    // The sleep's result is ignored; cancellation is checked here instead.
    if (co_await isCancelled()) {
        cancelPendingHudTask();
        co_return;
    }
    if (const auto hit = s_.axManager.elementAtPosition(event.location)) {
        if (const auto role = s_.axManager.stringAttribute(*hit, ax::ROLE)) {
            if (auto submit = s_.axManager.findSubmitElement(*hit, event.location)) {
                s_.console.print("🎯 [Brain] Submit found after retry!");
                cancelPendingHudTask();
                publishStatus(std::nullopt);
                // The copy keeps the location and the app, drops the original flags, and records
                // the retry count, which passThrough uses when re-injecting Return.
                AgentEvent found = event;
                found.pid = front->pid;
                // The control found at the point is the one to press, even when the tree changed
                // between the hit test and the back-off.
                found.element = std::move(submit);
                found.elementRole = role;
                found.flags = std::nullopt;
                found.retryCount = retry;
                // The same retry count is passed on, and a further miss inside handleClick moves
                // on to retry + 1.
                Task<void> again = handleClick(std::move(found), retry);
                co_await std::move(again);
                co_return;
            }
        }
    }
    // No submit control was found at the point, so the field lookup is tried again with this retry
    // count.
    Task<void> again = handleClick(std::move(event), retry);
    co_await std::move(again);
}

void DlpBrain::abortRetry(const AgentEvent& event) {
    cancelPendingHudTask();
    publishStatus(std::nullopt);
    if (monitorAlive()) clipboardHelper_.injectClick(event.pid, event.location);
}

Task<void> DlpBrain::showInitializingStatusLater() {
    // The status is published only if the full HUD_DELAY passed and the task was not cancelled,
    // for example by a retry that found its control first.
    const bool elapsed = co_await sleep(HUD_DELAY);
    if (elapsed && !co_await isCancelled()) publishStatus(AgentStatus{std::string(INITIALIZING_STATUS), true});
}

Task<void> DlpBrain::passThrough(std::optional<AxElement> input, std::optional<AxElement> submit, AgentEvent event) {
    if (co_await isCancelled()) co_return;
    if (s_.workspace.runningApplication(event.pid)) {
        // Brought back only when something else came in front (the prompt, another app): asking
        // the window manager to activate the window that is active makes it move the focus again,
        // and a key made meanwhile reaches nobody.
        const auto front = s_.workspace.frontmostApplication();
        if (!front || front->pid != event.pid) {
            s_.workspace.yieldActivation(event.pid);
            (void)s_.workspace.activate(event.pid, false);
        }
        // The input is focused again only when it does not report true; a missing value counts as
        // not focused.
        if (input && s_.ax.boolAttribute(*input, ax::FOCUSED) != true)
            (void)s_.ax.setAttributeValue(*input, ax::FOCUSED, AxValue(true));
    }
    (void)co_await sleep(REINJECT_PAUSE);
    if (co_await isCancelled()) co_return;
    // A click is replayed only as an accessibility press on the submit control; without one, or if
    // the press fails, only a message is printed.
    if (event.cgEvent.type == InputEventType::leftMouseDown) {
        if (submit && s_.ax.performAction(*submit, ax::ACTION_PRESS) == AxError::success) {
            s_.console.print("[Brain] inject click success");
        } else {
            s_.console.print("[Brain] Failed to re inject click");
        }
    } else if (event.cgEvent.type == InputEventType::keyDown) {
        // A key on a focused send button: the button is pressed as a click would press it.
        if (submit && s_.ax.performAction(*submit, ax::ACTION_PRESS) == AxError::success) {
            s_.console.print("[Brain] inject click success");
            co_return;
        }
        // When no press worked, this waits until Return is up, or KEY_RELEASE_WAIT has passed,
        // before injecting Enter.
        Task<void> release = waitForKeyRelease(key_code::RETURN);
        co_await std::move(release);
        if (co_await isCancelled()) co_return;
        if (monitorAlive()) clipboardHelper_.injectEnter(event.pid, event.flags.value_or(0), event.retryCount);
    }
}

Task<void> DlpBrain::waitForKeyRelease(KeyCode key) {
    const TimePoint deadline = s_.main.now() + KEY_RELEASE_WAIT;
    // Polls every KEY_RELEASE_POLL; a sleep that returns false ends the wait early.
    while (s_.injector.isKeyDown(key) && s_.main.now() < deadline) {
        if (!co_await sleep(KEY_RELEASE_POLL)) co_return;
    }
}

Task<std::vector<Entity>> DlpBrain::scanAndFilter(std::string text) {
    // Local rules run first. The scanner is called, and engineScans_ counted, only when the rules
    // find nothing, so a rule hit skips the engine entirely.
    std::vector<Entity> found = s_.rules.scan(text);
    if (found.empty()) {
        ++engineScans_;
        Task<std::vector<Entity>> scan = scanner_.scan(text);
        found = co_await std::move(scan);
    }
    std::vector<Entity> kept;
    kept.reserve(found.size());
    for (auto& entity : found) {
        // The allow list is keyed by the SHA-256 hex of the matched text.
        if (s_.allowList.isAllowed(sha256Hex(entity.text))) {
            // Named by fingerprint: even a few characters of a password narrow it down.
            s_.console.print("🛡️ [Brain] Ignored allowed entity: " + secretFingerprint(entity.text));
            continue;
        }
        kept.push_back(std::move(entity));
    }
    co_return kept;
}

void DlpBrain::showViolation(const AgentEvent& event, std::string text, std::vector<Entity> entities,
                             std::optional<AxElement> focused, std::optional<AxElement> clicked,
                             std::optional<Point> clickLocation) {
    s_.console.print("🚨 [VIOLATION] Sensitive Data Detected");
    std::optional<PolicyViolation> kept;
    // Each entity is evaluated against the whole text, and keepMostSevere keeps a single violation
    // across all of them.
    for (const auto& entity : entities) keepMostSevere(kept, s_.policies.evaluate(entity.label, text));

    const bool rewritable = s_.sanitizer.canRewrite(text);
    // The decision is logged before the prompt opens, timed from decisionStart_.
    noteDecision(event, "held for the user", entities);
    ViolationContext context{event,   std::move(text),          std::move(entities), std::move(focused),
                             clicked, std::move(clickLocation), std::move(kept),     rewritable,
                             std::nullopt, viaOf(event),          decisionStart_};
    openPrompt(std::move(context));
}

void DlpBrain::openPrompt(ViolationContext context) {
    std::weak_ptr<DlpBrain> weak = weak_from_this();
    // Each prompt gets a fresh number; 0 stands for no prompt in openPrompt_ and
    // unansweredPrompt_.
    const std::uint64_t prompt = ++promptCount_;
    openPrompt_ = prompt;
    unansweredPrompt_ = prompt;
    unansweredPid_ = context.event.pid;
    // The app's submission stays held until Release or forgetUnansweredPrompt lets it go.
    if (hold_) hold_->hold(context.event.pid);
    // The callback holds only a weak pointer, so an open prompt does not keep the brain alive, and
    // the answer runs as its own task on the main executor.
    s_.prompts.showPrompt(context, [weak, context, prompt](const UserAction& action, const PromptDismiss& dismiss) {
        if (dismiss) dismiss();
        auto self = weak.lock();
        if (!self) return;
        spawn(self->s_.main, runUserAction(self, action, context, prompt));
    });
    // Only one watcher runs at a time: the previous prompt's watcher is cancelled first.
    promptWatch_.cancel();
    promptWatch_ = spawn(s_.main, watchPromptField(weak, prompt, std::move(context)));
}

bool DlpBrain::fieldStillHolds(const ViolationContext& context, bool announce) {
    // With no focused element there is nothing to compare, and the watcher treats that as a
    // changed field.
    return context.focusedElement && s_.axManager.getText(*context.focusedElement, announce) == context.text;
}

// A prompt speaks for one text in one field. Once the user edits, sends or closes that field by
// other means, its choices would act on something nobody scanned: it closes.
Task<void> DlpBrain::watchPromptField(std::weak_ptr<DlpBrain> weak, std::uint64_t prompt, ViolationContext context) {
    for (;;) {
        // The loop ends when a sleep returns false, when the brain is gone, or when the prompt has
        // been answered or replaced.
        if (!co_await sleep(PROMPT_FIELD_WATCH_INTERVAL)) co_return;
        auto self = weak.lock();
        if (!self || self->unansweredPrompt_ != prompt) co_return;
        // An app too busy to answer has not changed its field: only an answer, or the field
        // gone, says so.
        if (context.focusedElement &&
            self->s_.ax.copyAttributeValue(*context.focusedElement, ax::VALUE).error == AxError::cannotComplete) {
            continue;
        }
        if (self->fieldStillHolds(context, false)) continue;
        self->s_.console.print("🔄 [Brain] The field changed while its prompt was open. Prompt closed.");
        // The prompt is closed and then forgotten, which lets the field's next send be decided
        // afresh.
        self->s_.prompts.closePrompt();
        self->forgetUnansweredPrompt();
        co_return;
    }
}

void DlpBrain::noteDecision(const AgentEvent& event, std::string outcome, const std::vector<Entity>& entities) {
    // Timed from decisionStart_, which processEvent sets for each event it handles.
    noteDecision(event.appName, viaOf(event), std::move(outcome), entities, decisionStart_);
}

void DlpBrain::noteDecision(std::string app, std::string via, std::string outcome, const std::vector<Entity>& entities,
                            TimePoint since) {
    // Without a decision sink, nothing is recorded.
    if (!s_.decisions) return;
    s_.decisions->record(decisionRecord(std::move(app), std::move(via), std::move(outcome), entities,
                                        s_.main.now() - since));
}

}  // namespace fl
