// The violation prompt on the real desktop: the real program, signed in against a real server,
// watching the GTK fixture chat app (posing as Slack, so the built-in policy offers every remedy).
// Over repeated rounds a key is typed and Return pressed, and each choice is clicked on the prompt;
// prints medians and 90th percentiles of:
//   Return -> prompt visible (mapped), and
//   choice clicked -> the field rewritten ("Redact Now", "Send Securely", "Secure & Replace") or
//   the message sent ("Proceed Anyway"), by the fixture app's own timestamped log.
// Usage: prompt_choice_bench [rounds]   (default 10; runs itself inside tools/desktop-session)

#include "../desktop_session.h"
#include "prompt_world.h"

#include <X11/keysym.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <map>

#include <unistd.h>

using namespace fl::shell_test;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const std::string PASSWORD = "Ferrowline-Bench-1";

struct Choice {
    std::string name;
    std::string before;                 // typed ahead of the key
    std::vector<std::string> presses;   // controls clicked in order; the last is the choice
    enum { redacted, link, redactedWithLink, sent } outcome;
};

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The fixture line that shows the choice done, from line `from` on.
std::optional<std::string> outcomeLine(fl::desktop_test::FixtureApp& chat, std::size_t from, const Choice& c,
                                       const std::string& message, const std::string& linkPrefix) {
    const auto lines = chat.lines();
    for (std::size_t i = from; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (c.outcome == Choice::sent) {
            if (loggedText(line, "activate") == message) return line;
            continue;
        }
        const auto text = loggedText(line, "changed");
        if (!text) continue;
        if (c.outcome == Choice::redacted && *text == c.before + " [REDACTED_API_KEY]") return line;
        if (c.outcome == Choice::link && text->starts_with(linkPrefix)) return line;
        if (c.outcome == Choice::redactedWithLink && text->starts_with(c.before + " [" + linkPrefix) &&
            text->back() == ']')
            return line;
    }
    return std::nullopt;
}

int fail(const std::string& what, Child* agent) {
    std::fprintf(stderr, "prompt_choice_bench: %s\n%s", what.c_str(), agent ? agent->output().c_str() : "");
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (!fl::bench::insideDesktopSession(FL_DESKTOP_SESSION, argc, argv)) return 1;
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    const fs::path root = fs::path(std::getenv("FL_DESKTOP_ROOT")) / "bench";
    prepareAgentFolders(root);

    std::unique_ptr<Child> server;
    std::string why;
    const auto serverUrl = startServerWithAccount(FL_SERVER, root, "bench", PASSWORD, server, why);
    if (!serverUrl) return fail(why, nullptr);
    if (const auto error = importFixtureConfig(FL_SERVER, root, "Slack")) return fail(*error, nullptr);
    TrayWatcher watcher;
    std::unique_ptr<Child> agent;
    if (!startSignedInAgent(FL_AGENT, *serverUrl, root, "bench", PASSWORD, watcher, agent, why)) return fail(why, agent.get());
    if (!waitUntilProtecting(*agent, 2)) return fail("the agent never protected the fixture apps", agent.get());

    fl::desktop_test::FixtureApp chat("fl-fixture-chat-gtk", {"--class=Slack"});
    if (!chat.started()) return fail(chat.startError(), agent.get());
    fl::desktop_test::User user;
    if (!user.activate(chat.window()) || !waitFor([&] { return agentWatches(agent->output(), "slack"); }) ||
        !waitUntilIntercepting(chat, user, *agent))
        return fail("the agent never watched the chat app", agent.get());

    const std::vector<Choice> choices = {
        {"Redact Now", "my key is ", {"Secure options", "Redact Now"}, Choice::redacted},
        {"Send Securely", "", {"Send Securely"}, Choice::link},
        {"Secure & Replace", "my key is ", {"Secure options", "Secure & Replace"}, Choice::redactedWithLink},
        {"Proceed Anyway", "", {"Proceed Anyway"}, Choice::sent},
    };
    const std::string linkPrefix = *serverUrl + "/secret-share/";
    std::vector<double> toPrompt;
    std::map<std::string, std::vector<double>> toOutcome;
    int keyNumber = 0;
    for (int round = 0; round < rounds; ++round) {
        for (const auto& c : choices) {
            if (!user.activate(chat.window())) return fail("the chat app could not be activated", agent.get());
            if (const auto text = fieldText(chat); text && !text->empty()) {
                user.key(XK_a, {XK_Control_L});
                user.key(XK_BackSpace);
                if (!waitFor([&] { return fieldText(chat) == std::string(); })) return fail("the field did not empty", agent.get());
            }
            // A key of its own each time: "Proceed Anyway" allow-lists the one it let through.
            char key[32];
            std::snprintf(key, sizeof key, "AKIABENCHKEY%08d", ++keyNumber);
            const std::string message = c.before + key;
            const auto from = chat.lineCount();
            typeAsPerson(user, message);
            if (!chat.waitForLine("changed text=\"" + message + "\"", from))
                return fail("the typed message never reached the field", agent.get());

            const auto pressed = Clock::now();
            user.key(XK_Return);
            if (!waitFor([] { return mappedWindowNamed("Ferrowline Prompt").has_value(); }))
                return fail("no prompt after Return (" + c.name + ")", agent.get());
            toPrompt.push_back(ms(Clock::now() - pressed));

            std::optional<Clock::time_point> chosen;
            for (const auto& title : c.presses)
                if (!(chosen = pressPromptControl(agent->pid(), title)))
                    return fail("no control \"" + title + "\" showed", agent.get());
            std::optional<std::string> done;
            if (!waitFor([&] { return (done = outcomeLine(chat, from, c, message, linkPrefix)).has_value(); }))
                return fail("\"" + c.name + "\" never showed in the chat app", agent.get());
            toOutcome[c.name].push_back(ms(loggedAt(*done) - *chosen));
            if (!waitFor([] { return !mappedWindowNamed("Ferrowline Prompt").has_value(); }))
                return fail("the prompt stayed open after \"" + c.name + "\"", agent.get());
        }
    }

    std::printf("prompt on the real desktop, %d rounds (GTK fixture chat, engine on patterns, server on loopback)\n",
                rounds);
    std::printf("%-42s median %7.1f ms   p90 %7.1f ms\n", "Return -> prompt visible", percentile(toPrompt, 0.5),
                percentile(toPrompt, 0.9));
    for (const auto& c : choices) {
        const std::string label = "\"" + c.name + "\" -> " + (c.outcome == Choice::sent ? "message sent" : "field rewritten");
        std::printf("%-42s median %7.1f ms   p90 %7.1f ms\n", label.c_str(), percentile(toOutcome[c.name], 0.5),
                    percentile(toOutcome[c.name], 0.9));
    }
    agent->signal(SIGTERM);
    (void)agent->wait(std::chrono::seconds(10));
    return 0;
}
