/*
 * Handles one frame from a local sender: it decodes the frame as a submission, checks the sender
 * against the process the frame names, and then either answers at once or hands the submission to
 * the current pipeline. A shell submission is accepted only from a descendant of the named shell.
 * A browser submission comes from its native-messaging host. Registration frames only record the
 * sender and close the connection. For browser submissions, the answer can wait on the same
 * connection for an outcome frame saying whether the page's editor took the rewrite.
 */
#include "decision/submission_relay.h"

#include "accessibility/unicode_text.h"

namespace fl {

namespace {
// Keeps the pipeline alive until the submission is decided.
Task<void> decide(std::shared_ptr<DlpBrain> brain, RelayedSubmission submission, std::shared_ptr<RelayedReply> reply) {
    Task<void> decision = brain->decideRelayed(std::move(submission), std::move(reply));
    co_await std::move(decision);
}

// The sender's word on a rewrite, when it is one.
std::optional<relay::RemedyOutcome> readOutcome(const std::optional<ReceivedFrame>& frame, Console& console) {
    if (!frame) return std::nullopt;
    // A frame of any other kind is logged and treated as no outcome.
    if (frame->kind != static_cast<std::uint8_t>(relay::FrameKind::outcome)) {
        console.print("⚠️ [Relay] Refused a remedy outcome: " + std::string(relay::describe(relay::FrameError::unknownKind)));
        return std::nullopt;
    }
    auto decoded = relay::decodeOutcome(frame->payload);
    if (const auto* error = std::get_if<relay::FrameError>(&decoded)) {
        console.print("⚠️ [Relay] Refused a remedy outcome: " + std::string(relay::describe(*error)));
        return std::nullopt;
    }
    return std::get<relay::RemedyOutcome>(decoded);
}
}  // namespace

void SubmissionRelay::handle(ReceivedFrame frame, std::shared_ptr<SubmissionReply> reply) {
    const auto kind = static_cast<relay::FrameKind>(frame.kind);
    // The frame kind picks the decoding. An undecodable frame closes the connection with no
    // answer.
    auto decoded = relay::decodeSubmission(frame.payload, kind);
    if (const auto* error = std::get_if<relay::FrameError>(&decoded)) {
        d_.console.print("⚠️ [Relay] Refused a submission: " + std::string(relay::describe(*error)));
        reply->close();
        return;
    }
    relay::Submission submission = std::move(std::get<relay::Submission>(decoded));

    RelayedSubmission relayed;
    relayed.source = submission.source;
    relayed.text = std::move(submission.text);
    if (submission.source == relay::SourceKind::shell) {
        // Casting to Pid and comparing back catches a value Pid cannot hold. The named shell must
        // then be an ancestor of the sending process within SENDER_DEPTH levels.
        const auto shell = static_cast<Pid>(submission.pid);
        if (shell != submission.pid || !d_.shells.isAncestor(shell, frame.peer.pid, SENDER_DEPTH)) {
            d_.console.print("⚠️ [Relay] Refused a submission: the sender is not that shell");
            reply->close();
            return;
        }
        d_.shells.add(shell);
        relayed.pid = shell;
        // An accepted shell is remembered. Its app is its terminal, or 0 when none is known.
        relayed.appPid = d_.shells.terminalOf(shell).value_or(0);
    } else {
        // The browser's native-messaging host sends; the application is the browser that
        // started it, when the host names its own parent.
        relayed.pid = frame.peer.pid;
        relayed.appPid = frame.peer.pid;
        const auto host = d_.processes.facts(frame.peer.pid);
        // The host's parent must be above 1 and equal the pid the submission names; otherwise the
        // app stays the host process itself.
        const bool namesItsBrowser = host && host->parent > 1 && host->parent == submission.pid;
        if (namesItsBrowser) relayed.appPid = host->parent;
        // Only a host that names the browser it runs under announces it.
        if (kind == relay::FrameKind::registration && d_.browsers && namesItsBrowser) d_.browsers->add(frame.peer.pid);
    }
    // Registration ends after the sender is recorded, with no answer sent.
    if (kind == relay::FrameKind::registration) {
        reply->close();
        return;
    }

    // With no app pid, or no facts for it, the name falls back to the one the sender gave,
    // lowercased.
    const auto app = relayed.appPid ? d_.processes.facts(relayed.appPid) : std::nullopt;
    relayed.appName = unicodeLowercased(app ? app->name : submission.app);

    auto brain = d_.currentBrain ? d_.currentBrain() : nullptr;
    // With no pipeline, or one that is not protecting, the sender at once gets a final run verdict
    // with nothing in its second field.
    if (!brain || !brain->protecting()) {
        reply->send(relay::encodeAnswer(relay::Answer{relay::Verdict::run, {}}), true);
        return;
    }
    RelayedReply::SendAwaiting awaiting;
    // Shell submissions leave awaiting empty and are answered by the plain send only.
    if (submission.source == relay::SourceKind::browser) {
        // The page says whether its editor took a rewrite, on the same connection, after it.
        Console* console = &d_.console;
        // sendAndAwait sends the answer and waits up to REMEDY_OUTCOME_TIME for the next frame.
        // readOutcome turns that frame into an outcome or nullopt before `then` gets it.
        awaiting = [reply, console](const relay::Answer& a, RelayedReply::Outcome then) {
            reply->sendAndAwait(relay::encodeAnswer(a), relay::REMEDY_OUTCOME_TIME,
                                [console, then = std::move(then)](std::optional<ReceivedFrame> frame) {
                                    then(readOutcome(frame, *console));
                                });
        };
    }
    // The RelayedReply carries both ways of answering: a plain send that marks whether it is
    // final, and the awaiting send.
    auto answer = std::make_shared<RelayedReply>(
        [reply](const relay::Answer& a, bool final) { reply->send(relay::encodeAnswer(a), final); },
        std::move(awaiting));
    // handle returns at once; the pipeline decides on the main executor and answers through
    // `answer`, which holds the reply.
    spawn(d_.main, decide(std::move(brain), std::move(relayed), std::move(answer)));
}

}  // namespace fl
