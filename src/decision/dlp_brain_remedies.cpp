#include "decision/dlp_brain.h"
#include "decision/redacted_text.h"

#include "ports/ax_names.h"
#include "runtime/hash.h"

namespace fl {

namespace {

constexpr std::string_view REPLACE_TEXT_PHASE = "Brain_Replace_Text";
constexpr std::string_view VERIFY_REDACTION_PHASE = "Brain_Verify_Redaction";

// A field holds exactly the text written even when it shows it the way rich editors do: a run of
// blanks kept visible with no-break spaces, and a line break left at the end of the last block.
std::string withPlainSpaces(std::string text) {
    static constexpr std::string_view NO_BREAK_SPACE = "\xC2\xA0";
    for (std::size_t at = text.find(NO_BREAK_SPACE); at != std::string::npos; at = text.find(NO_BREAK_SPACE, at + 1))
        text.replace(at, NO_BREAK_SPACE.size(), " ");
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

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
            // The link takes the field's place like a redaction does, and is confirmed the same
            // way; it records nothing, but a field that did not take it brings the prompt back.
            if (context.focusedElement) {
                Task<bool> write = redact(context, action.link, appName);
                if (!co_await std::move(write)) reopenAfterFailure(std::move(context));
            }
            break;
        case UserAction::Kind::sendSecureLinkAndRedact: {
            Task<bool> write =
                redact(context, buildRedactedText(context.text, context.entities, action.link), appName);
            if (co_await std::move(write)) {
                recordIncident(context, IncidentAction::securely);
            } else {
                remedyFailed(std::move(context));
            }
            break;
        }
        case UserAction::Kind::redact: {
            Task<bool> write = redact(context, buildRedactedText(context.text, context.entities, std::nullopt), appName);
            if (co_await std::move(write)) {
                recordIncident(context, IncidentAction::redact);
            } else {
                remedyFailed(std::move(context));
            }
            break;
        }
        case UserAction::Kind::ignore: {
            Task<void> pass = ignoreAndAllow(context);
            co_await std::move(pass);
            recordIncident(context, IncidentAction::ignore);
            break;
        }
        case UserAction::Kind::terminalSecure: {
            Task<void> rewrite = secureTerminal(context);
            co_await std::move(rewrite);
            break;
        }
        case UserAction::Kind::secureShare:
        case UserAction::Kind::redactAndSecureShare:
        case UserAction::Kind::close:
            break;
    }
}

Task<bool> DlpBrain::redact(const ViolationContext& context, std::string newText, const std::string& appName) {
    TelemetryReporter& telemetry = s_.telemetry;
    const auto& element = context.focusedElement;
    if (!element) {
        s_.console.print("❌ [Brain] Failed to redact (Read-Only?). Blocking event.");
        s_.main.post([&telemetry, message = "[Brain] replaceText returned false for " + appName] {
            telemetry.report(message, std::string(REPLACE_TEXT_PHASE));
        });
        co_return false;
    }
    const Pid pid = context.event.pid;
    if (writeField(*element, newText)) {
        s_.main.post([&telemetry] { telemetry.clearPhase(std::string(REPLACE_TEXT_PHASE)); });
        Task<void> activation = waitUntilActive(pid, false);
        co_await std::move(activation);
        Task<bool> verify = verifyField(*element, pid, newText, VERIFY_READS);
        if (co_await std::move(verify)) {
            s_.console.print("✅ [Brain] Auto-Redaction confirmed via AX verification.");
            confirmRedaction(std::move(newText));
            co_return true;
        }
    } else {
        s_.console.print("❌ [Brain] Failed to redact (Read-Only?). Blocking event.");
        s_.main.post([&telemetry, message = "[Brain] replaceText returned false for " + appName] {
            telemetry.report(message, std::string(REPLACE_TEXT_PHASE));
        });
    }

    // Browsers refuse the accessibility write, and editors that keep their own model take it and
    // then show their old text again. What still works is what a person does.
    Task<bool> paste = pasteIntoField(*element, pid, newText, s_.axManager.applicationGroupOf(context.event.appName) == "terminal");
    if (co_await std::move(paste)) {
        s_.console.print("✅ [Brain] Redaction pasted into the field, confirmed via AX verification.");
        confirmRedaction(std::move(newText));
        co_return true;
    }
    const std::string message = "Redaction verification timed out for " + appName + ". UI didn't update.";
    s_.console.print("⚠️ [Brain] " + message);
    s_.main.post([&telemetry, message] { telemetry.report(message, std::string(VERIFY_REDACTION_PHASE)); });
    co_return false;
}

bool DlpBrain::writeField(const AxElement& element, const std::string& newText) {
    return s_.axManager.replaceText(element, newText);
}

Task<bool> DlpBrain::verifyField(AxElement element, Pid pid, std::string expected, int reads) {
    expected = withPlainSpaces(std::move(expected));
    bool woken = false;
    for (int read = 1; read <= reads; ++read) {
        auto text = s_.axManager.getText(element);
        if (!text) {
            // Firefox gives a field a new accessible object when its text is set: the old one no
            // longer answers, and the field is the app's focus once the app has rebuilt that part
            // of its tree (asked for, as when the focus is looked for after a Return).
            auto focused = s_.ax.elementAttribute(s_.ax.createSystemWide(), ax::FOCUSED_UI_ELEMENT);
            if (focused) {
                const auto owner = s_.ax.getPid(*focused);
                if (owner.ok() && owner.value == pid) {
                    element = *focused;
                    text = s_.axManager.getText(element);
                }
            } else if (!woken) {
                woken = true;
                (void)s_.ax.setAttributeValue(s_.ax.createApplication(pid), ax::MANUAL_ACCESSIBILITY, AxValue(true));
            }
        }
        if (text && withPlainSpaces(*text) == expected) co_return true;
        (void)co_await sleep(VERIFY_PAUSE);
    }
    co_return false;
}

Task<bool> DlpBrain::pasteIntoField(AxElement element, Pid pid, std::string newText, bool terminal) {
    if (!monitorAlive()) co_return false;
    Task<void> activation = waitUntilActive(pid, false);
    co_await std::move(activation);
    (void)s_.ax.setAttributeValue(element, ax::FOCUSED, AxValue(true));
    // The user's clipboard is theirs: it gets its content back whatever happens here.
    const std::optional<std::string> saved = s_.pasteboard.string();
    s_.pasteboard.clearContents();
    bool verified = false;
    if (s_.pasteboard.setString(newText)) {
        // A shell's line is emptied with Ctrl+U; select-all there would only move the cursor.
        if (terminal) {
            clipboardHelper_.injectKey(pid, MacVirtualKey::u, modifier_flag::CONTROL, ClipboardHelper::MAGIC_NUMBER);
        } else {
            clipboardHelper_.injectKey(pid, MacVirtualKey::a, modifier_flag::COMMAND, ClipboardHelper::MAGIC_NUMBER);
        }
        (void)co_await sleep(PASTE_DELAY);
        if (monitorAlive()) {
            clipboardHelper_.injectKey(pid, MacVirtualKey::v, modifier_flag::COMMAND, ClipboardHelper::MAGIC_NUMBER);
            // The app asks us for the clipboard and then re-renders: give it longer than a write.
            Task<bool> verify = verifyField(element, pid, newText, PASTE_VERIFY_READS);
            verified = co_await std::move(verify);
        }
    }
    s_.pasteboard.clearContents();
    if (saved) (void)s_.pasteboard.setString(*saved);
    co_return verified;
}

void DlpBrain::confirmRedaction(std::string newText) {
    TelemetryReporter& telemetry = s_.telemetry;
    s_.main.post([&telemetry] { telemetry.clearPhase(std::string(VERIFY_REDACTION_PHASE)); });
    lastRedactedText_ = std::move(newText);
}

void DlpBrain::remedyFailed(ViolationContext context) {
    recordIncident(context, IncidentAction::failedRemedy);
    reopenAfterFailure(std::move(context));
}

void DlpBrain::reopenAfterFailure(ViolationContext context) {
    context.remedyFailure = std::string(REMEDY_FAILED_MESSAGE);
    openPrompt(std::move(context));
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

Task<void> DlpBrain::secureTerminal(const ViolationContext& context) {
    const auto sanitized = s_.sanitizer.sanitize(context.text);
    if (!sanitized) {
        s_.console.print(
            "⚠️ [Terminal Sanitizer] Active buffer did not match standard export criteria. Skipping injection.");
        co_return;
    }
    s_.pasteboard.clearContents();
    (void)s_.pasteboard.setString(*sanitized);
    const Pid pid = context.event.pid;
    if (!monitorAlive()) co_return;
    clipboardHelper_.injectKey(pid, MacVirtualKey::u, modifier_flag::CONTROL, ClipboardHelper::MAGIC_NUMBER);
    (void)co_await sleep(PASTE_DELAY);
    if (!monitorAlive()) co_return;
    clipboardHelper_.injectKey(pid, MacVirtualKey::v, modifier_flag::COMMAND, ClipboardHelper::MAGIC_NUMBER);

    // The terminal's own line says whether the secret left it: a terminal that ignored the paste,
    // or a shell that kept what was typed, leaves the command as it was.
    bool replaced = false;
    for (int read = 1; read <= VERIFY_READS && !replaced && context.focusedElement; ++read) {
        (void)co_await sleep(VERIFY_PAUSE);
        replaced = s_.axManager.getText(*context.focusedElement) == *sanitized;
    }
    if (replaced) {
        s_.console.print("✅ [Brain] Terminal command rewritten; the line reads as the rewrite.");
        recordIncident(context, IncidentAction::redact);
    } else {
        s_.console.print("⚠️ [Brain] Terminal rewrite not confirmed: the line does not read as the rewrite.");
        recordIncident(context, IncidentAction::block);
    }
}

void DlpBrain::recordIncident(const ViolationContext& context, IncidentAction action) {
    noteDecision(context.event.appName, context.via, std::string(rawValue(action)), context.entities, context.heldAt);
    Incident incident = makeIncident(context, action, s_.main.wallNow());
    NewIncidentProcessing& incidents = s_.incidents;
    s_.main.post([&incidents, &main = s_.main, incident = std::move(incident)]() mutable {
        spawn(main, handOver(incidents, std::move(incident)));
    });
}

}  // namespace fl
