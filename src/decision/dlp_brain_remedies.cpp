#include "decision/dlp_brain.h"
#include "decision/redacted_text.h"

#include "runtime/hash.h"

namespace fl {

namespace {

constexpr std::string_view REPLACE_TEXT_PHASE = "Brain_Replace_Text";
constexpr std::string_view VERIFY_REDACTION_PHASE = "Brain_Verify_Redaction";

Task<void> persistAllowed(AllowListManager& allowList, std::string hash) {
    Task<void> persist = allowList.persist(std::move(hash));
    co_await std::move(persist);
}

Task<void> handOver(NewIncidentProcessing& incidents, Incident incident) {
    Task<void> process = incidents.processNewIncident(std::move(incident));
    co_await std::move(process);
}

}  // namespace

bool DlpBrain::isActive(Pid pid) {
    const auto app = s_.workspace.runningApplication(pid);
    return app && app->isActive;
}

Task<void> DlpBrain::waitUntilActive(Pid pid, bool announce) {
    for (int pause = 0; pause < ACTIVATION_POLLS && !isActive(pid); ++pause) {
        if (announce) s_.console.print("app isn't  active'");
        (void)co_await sleep(ACTIVATION_POLL);
    }
}

Task<void> DlpBrain::handleUserAction(UserAction action, ViolationContext context) {
    const Pid pid = context.event.pid;
    const auto app = s_.workspace.runningApplication(pid);
    if (!app) {
        s_.console.print("❌ Could not find app (PID: " + std::to_string(pid) + ") to refocus.");
        co_return;
    }
    (void)s_.workspace.activate(pid, false);
    const std::string appName = app->localizedName.value_or("Unknown");

    const bool acts = action.kind != UserAction::Kind::secureShare &&
                      action.kind != UserAction::Kind::redactAndSecureShare && action.kind != UserAction::Kind::close;
    // The choice was made for the text that was scanned. A field that holds anything else now (the
    // user edited it, or it was sent and emptied) is left as it is, and nothing is recorded.
    if (acts && !fieldStillHolds(context, false)) {
        s_.console.print("⚠️ [Brain] The field no longer holds the scanned text. Nothing written, nothing recorded.");
        co_return;
    }

    switch (action.kind) {
        case UserAction::Kind::sendSecureLink:
            if (context.focusedElement) (void)s_.axManager.replaceText(*context.focusedElement, action.link);
            break;
        case UserAction::Kind::sendSecureLinkAndRedact: {
            Task<void> write =
                redact(context, buildRedactedText(context.text, context.entities, action.link), appName);
            co_await std::move(write);
            recordIncident(context, IncidentAction::securely);
            break;
        }
        case UserAction::Kind::redact: {
            Task<void> write = redact(context, buildRedactedText(context.text, context.entities, std::nullopt), appName);
            co_await std::move(write);
            recordIncident(context, IncidentAction::redact);
            break;
        }
        case UserAction::Kind::ignore: {
            Task<void> pass = ignoreAndAllow(context);
            co_await std::move(pass);
            recordIncident(context, IncidentAction::ignore);
            break;
        }
        case UserAction::Kind::terminalSecure:
            secureTerminal(context);
            break;
        case UserAction::Kind::secureShare:
        case UserAction::Kind::redactAndSecureShare:
        case UserAction::Kind::close:
            break;
    }
}

Task<void> DlpBrain::redact(const ViolationContext& context, std::string newText, const std::string& appName) {
    TelemetryReporter& telemetry = s_.telemetry;
    const auto& element = context.focusedElement;
    if (!element || !s_.axManager.replaceText(*element, newText)) {
        s_.console.print("❌ [Brain] Failed to redact (Read-Only?). Blocking event.");
        s_.main.post([&telemetry, message = "[Brain] replaceText returned false for " + appName] {
            telemetry.report(message, std::string(REPLACE_TEXT_PHASE));
        });
        co_return;
    }
    s_.main.post([&telemetry] { telemetry.clearPhase(std::string(REPLACE_TEXT_PHASE)); });
    lastRedactedText_ = newText;

    Task<void> activation = waitUntilActive(context.event.pid, false);
    co_await std::move(activation);

    for (int read = 1; read <= VERIFY_READS; ++read) {
        if (s_.axManager.getText(*element) == newText) {
            s_.console.print("✅ [Brain] Auto-Redaction confirmed via AX verification.");
            s_.main.post([&telemetry] { telemetry.clearPhase(std::string(VERIFY_REDACTION_PHASE)); });
            co_return;
        }
        (void)co_await sleep(VERIFY_PAUSE);
    }
    const std::string message = "Redaction verification timed out for " + appName + ". UI didn't update.";
    s_.console.print("⚠️ [Brain] " + message);
    s_.main.post([&telemetry, message] { telemetry.report(message, std::string(VERIFY_REDACTION_PHASE)); });
}

Task<void> DlpBrain::ignoreAndAllow(const ViolationContext& context) {
    const Pid pid = context.event.pid;
    Task<void> activation = waitUntilActive(pid, true);
    co_await std::move(activation);
    s_.axManager.wakeUp(pid);
    s_.console.print("✅ [Brain] Ignoring sensitive content. Re-injecting Enter.");
    Task<void> pass = passThrough(context.focusedElement, context.clickedElement, context.event);
    co_await std::move(pass);

    AllowListManager& allowList = s_.allowList;
    for (const auto& entity : context.entities) {
        std::string hash = sha256Hex(entity.text);
        s_.main.post([&allowList, hash, label = entity.label] {
            allowList.add(hash);
            allowList.setLabel(hash, label);
        });
        spawn(s_.main, persistAllowed(allowList, std::move(hash)));
    }
}

void DlpBrain::secureTerminal(const ViolationContext& context) {
    const auto sanitized = s_.sanitizer.sanitize(context.text);
    if (!sanitized) {
        s_.console.print(
            "⚠️ [Terminal Sanitizer] Active buffer did not match standard export criteria. Skipping injection.");
        return;
    }
    s_.pasteboard.clearContents();
    (void)s_.pasteboard.setString(*sanitized);
    const Pid pid = context.event.pid;
    if (monitorAlive()) {
        clipboardHelper_.injectKey(pid, MacVirtualKey::u, modifier_flag::CONTROL, ClipboardHelper::MAGIC_NUMBER);
    }
    std::weak_ptr<DlpBrain> weak = weak_from_this();
    s_.main.postAfter(PASTE_DELAY, [weak, pid] {
        auto self = weak.lock();
        if (!self || !self->monitorAlive()) return;
        self->clipboardHelper_.injectKey(pid, MacVirtualKey::v, modifier_flag::COMMAND, ClipboardHelper::MAGIC_NUMBER);
    });
}

void DlpBrain::recordIncident(const ViolationContext& context, IncidentAction action) {
    Incident incident = makeIncident(context, action, s_.main.wallNow());
    NewIncidentProcessing& incidents = s_.incidents;
    s_.main.post([&incidents, &main = s_.main, incident = std::move(incident)]() mutable {
        spawn(main, handOver(incidents, std::move(incident)));
    });
}

}  // namespace fl
