#pragma once

#include "relay/submission_protocol.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace fl::posix {

// How one submission ended for the hook.
enum class HookOutcome {
    answered,    // the agent gave a final verdict
    absent,      // no agent listens
    timedOut,    // no first answer within the deadline
    refused,     // the agent's answer made no sense, or it hung up before deciding
    abandoned,   // the agent went away, or took too long, after it had opened its prompt
};

struct HookResult {
    relay::Answer answer;
    HookOutcome outcome = HookOutcome::answered;
};

struct HookClientOptions {
    std::string socketPath;
    // For the first answer: a clean line or a slow agent never holds the shell longer.
    std::chrono::milliseconds deadline{3000};
    // Once the agent's prompt is open, how long the user may take.
    std::chrono::milliseconds userTime{std::chrono::minutes(10)};
    // Told once when the agent says its prompt is open (the sender may then tell its own user).
    std::function<void()> onPending;
    // Called when the final answer is a rewrite, with the connection still open: passes the
    // rewrite on and returns what became of it, which the agent is then told; nothing, and the
    // agent is told nothing.
    std::function<std::optional<relay::RemedyOutcome>(const relay::Answer& rewrite)> onRewrite;
};

// Hands one submission to the agent and waits for its verdict. Every failure before the agent
// decided lets the line run (fail open); a prompt that is open and then lost keeps the line in
// the editor, since the agent had found something.
HookResult submitToAgent(const HookClientOptions& options, const relay::Submission& submission);

// Announces a hooked shell; waits for nothing beyond the send. False when nobody listens.
bool registerWithAgent(const HookClientOptions& options, const relay::Submission& shell);

}  // namespace fl::posix
