/*
 * Serves the browser's native-messaging channel. A loop reads messages, answers hellos, routes the
 * page's outcome reports to waiting scans, and starts a detached thread per scan request up to
 * maxInFlight. Each thread submits the page text through the hook client and turns the result into
 * a scan answer. A rewrite is first sent to the page, and the page's report is awaited through the
 * shared Channel and passed back to the agent. The Channel is held by shared pointer so running
 * threads keep it after the loop returns, and end() wakes any that wait.
 */
#include "posix/native_host.h"

#include "posix/hook_client.h"
#include "relay/native_messaging.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <random>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fl::posix {

namespace {

namespace native = relay::native;

// One write to standard error per line with its result ignored; a failed or short write loses the
// line.
void complain(std::string_view what) {
    std::string line = "ferrowline-native-host: ";
    line += what;
    line += '\n';
    (void)!::write(STDERR_FILENO, line.data(), line.size());
}

// What the workers share with the reading loop; it outlives the loop while a scan is out.
struct Channel {
    int out = -1;
    // Held for a whole message so answers from concurrent scan threads never interleave on the
    // output.
    std::mutex writeMutex;
    // Raised by the loop before a thread starts, lowered by that thread's Done guard on every
    // exit.
    std::atomic<std::size_t> inFlight{0};

    // Replacements handed to the page whose outcome is awaited: scan id -> the page's word.
    std::mutex outcomeMutex;
    std::condition_variable outcomeArrived;
    // nullopt while a word is awaited, the page's verified flag once it arrives; awaitOutcome
    // erases the entry.
    std::map<std::string, std::optional<bool>> outcomes;
    bool ended = false;

    void expectOutcome(const std::string& id) {
        std::lock_guard lock(outcomeMutex);
        outcomes[id] = std::nullopt;
    }

    // False when no replacement with that id waits for its outcome (a late or repeated word).
    bool reportOutcome(const native::RemedyReport& report) {
        std::lock_guard lock(outcomeMutex);
        const auto it = outcomes.find(report.id);
        // A second report for an id that already has its word is refused like an unknown id.
        if (it == outcomes.end() || it->second) return false;
        it->second = report.verified;
        outcomeArrived.notify_all();
        return true;
    }

    // The page's word on the replacement `id`: whether the field took it; nothing when the page
    // said nothing within `within` or the channel ended.
    std::optional<bool> awaitOutcome(const std::string& id, std::chrono::milliseconds within) {
        std::unique_lock lock(outcomeMutex);
        // Wakes early when the word arrives, the entry is gone, or the channel ends; the entry is
        // then taken out, so a report arriving later is refused.
        outcomeArrived.wait_for(lock, within, [&] {
            const auto it = outcomes.find(id);
            return ended || it == outcomes.end() || it->second.has_value();
        });
        std::optional<bool> word;
        if (const auto it = outcomes.find(id); it != outcomes.end()) {
            word = it->second;
            outcomes.erase(it);
        }
        return word;
    }

    void end() {
        std::lock_guard lock(outcomeMutex);
        ended = true;
        outcomeArrived.notify_all();
    }

    void send(const std::string& message) {
        std::lock_guard lock(writeMutex);
        std::size_t written = 0;
        // Partial writes resume where they stopped and EINTR retries; any other failure drops the
        // rest of the message.
        while (written < message.size()) {
            const ssize_t n = ::write(out, message.data() + written, message.size() - written);
            if (n > 0) {
                written += static_cast<std::size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                return;  // the browser went away; nobody is left to tell
            }
        }
    }

    // False when the answer could not go as it is (a replacement too long for the browser).
    bool answer(const native::ScanAnswer& a) {
        if (auto message = native::encodeAnswer(a)) {
            send(*message);
            return true;
        }
        // A replacement too long for the browser to take: the field keeps its text, nothing is sent.
        complain("an answer longer than the browser takes; the page keeps its text");
        // The page is sent a keep verdict with reason too-long and no text.
        send(*native::encodeAnswer(native::ScanAnswer{a.id, native::ScanVerdict::keep, {}, "too-long"}));
        return false;
    }
};

native::ScanAnswer answerFor(const std::string& id, const HookResult& result) {
    // Starts clean with no reason, so an answered run stays clean: e.g. absent gives clean with
    // reason agent-absent, an answered rewrite gives replace carrying the new line.
    native::ScanAnswer a{id, native::ScanVerdict::clean, {}, {}};
    switch (result.outcome) {
        case HookOutcome::answered:
            switch (result.answer.verdict) {
                case relay::Verdict::rewrite:
                    a.verdict = native::ScanVerdict::replace;
                    a.text = result.answer.line;
                    break;
                case relay::Verdict::hold: a.verdict = native::ScanVerdict::keep; break;
                default: break;
            }
            break;
        case HookOutcome::absent: a.reason = "agent-absent"; break;
        case HookOutcome::timedOut: a.reason = "timeout"; break;
        case HookOutcome::refused: a.reason = "refused"; break;
        case HookOutcome::abandoned:
            // The agent had found something before it went away.
            a.verdict = native::ScanVerdict::keep;
            a.reason = "agent-lost";
            break;
    }
    return a;
}

// Runs on its own detached thread; options and request are its own copies, and the shared pointer
// keeps the Channel alive after the loop has returned.
void scan(std::shared_ptr<Channel> channel, NativeHostOptions options, native::ScanRequest request) {
    struct Done {
        Channel& c;
        ~Done() { --c.inFlight; }
    } done{*channel};
    relay::Submission submission;
    submission.source = relay::SourceKind::browser;
    submission.app = options.browserName;
    submission.pid = options.browserPid;
    submission.text = std::move(request.text);
    HookClientOptions client;
    client.socketPath = options.socketPath;
    client.deadline = options.deadline;
    client.userTime = options.userTime;
    client.onPending = [&] { channel->answer(native::ScanAnswer{request.id, native::ScanVerdict::pending, {}, {}}); };
    // Set once onRewrite runs. The page has then already had replace or the too-long keep, so no
    // second answer for this id is sent at the end.
    bool passedOn = false;
    client.onRewrite = [&](const relay::Answer& rewrite) -> std::optional<relay::RemedyOutcome> {
        passedOn = true;
        // Expected before the page can answer, so that no word is missed.
        channel->expectOutcome(request.id);
        if (!channel->answer(native::ScanAnswer{request.id, native::ScanVerdict::replace, rewrite.line, {}})) {
            (void)channel->awaitOutcome(request.id, std::chrono::milliseconds(0));
            return relay::RemedyOutcome::unverified;
        }
        const auto verified = channel->awaitOutcome(request.id, options.outcomeTime);
        // No word within outcomeTime, or the channel ended: no outcome is sent to the agent.
        if (!verified) return std::nullopt;
        return *verified ? relay::RemedyOutcome::verified : relay::RemedyOutcome::unverified;
    };
    const HookResult result = submitToAgent(client, submission);
    if (!passedOn) channel->answer(answerFor(request.id, result));
}

// Tells the agent that this browser's pages are covered from inside; waits for nothing else.
void announce(const NativeHostOptions& options) {
    if (options.socketPath.empty() || options.browserPid <= 0) return;
    relay::Submission browser;
    browser.source = relay::SourceKind::browser;
    browser.app = options.browserName;
    browser.pid = options.browserPid;
    HookClientOptions client;
    client.socketPath = options.socketPath;
    client.deadline = std::chrono::milliseconds(500);
    (void)registerWithAgent(client, browser);
}

}  // namespace

bool writeExtensionStatus(const std::filesystem::path& file, bool installed, bool connected) {
    std::error_code ec;
    const auto folder = file.parent_path();
    // A missing folder is created and limited to its owner, the chmod result ignored; an existing
    // folder is left as it is.
    if (!std::filesystem::is_directory(folder, ec)) {
        std::filesystem::create_directories(folder, ec);
        if (ec) return false;
        ::chmod(folder.c_str(), 0700);
    }
    std::string body = std::string("{\"installed\": ") + (installed ? "true" : "false") +
                       ", \"connected\": " + (connected ? "true" : "false") + "}\n";
    std::random_device random;
    // The random suffix and O_EXCL give a fresh file that is never opened through a symlink.
    // rename then swaps it in whole, so readers see the old body or e.g. {"installed": true,
    // "connected": false}.
    const auto temporary = folder / (file.filename().string() + "." + std::to_string(random()) + ".tmp");
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    const bool written = ::write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size());
    ::close(fd);
    // On a short write or a failed rename the temporary is removed and the old status stays.
    if (!written || ::rename(temporary.c_str(), file.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

int serveNativeChannel(int in, int out, const NativeHostOptions& options) {
    auto channel = std::make_shared<Channel>();
    channel->out = out;
    native::MessageReader reader;
    bool greeted = false;
    int status = 0;
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // End of input or a read error ends the loop; it sets status 1 only when a message was
        // half read.
        if (n <= 0) {
            if (reader.midMessage()) {
                complain(std::string("refused ") + std::string(native::describe(native::MessageError::truncated)) +
                         "; closing the channel");
                status = 1;
            }
            break;
        }
        reader.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
        bool refused = false;
        // One read may complete several messages; all are handled before the next read.
        while (reader.state() == native::MessageReader::State::complete) {
            auto parsed = native::parseRequest(reader.take());
            if (const auto* error = std::get_if<native::MessageError>(&parsed)) {
                complain("refused " + std::string(native::describe(*error)) + "; closing the channel");
                refused = true;
                break;
            }
            auto& request = std::get<native::Request>(parsed);
            if (std::holds_alternative<native::Hello>(request)) {
                // The status file and registration happen on the first hello only; every hello
                // gets a ready reply.
                if (!greeted && options.statusFile) writeExtensionStatus(*options.statusFile, true, true);
                if (!greeted) announce(options);
                greeted = true;
                channel->send(native::encodeReady());
                continue;
            }
            if (const auto* report = std::get_if<native::RemedyReport>(&request)) {
                // Only a replacement waiting for it takes a word; any other is dropped.
                if (!channel->reportOutcome(*report)) complain("ignored an outcome no replacement waits for");
                continue;
            }
            auto& scanRequest = std::get<native::ScanRequest>(request);
            // With the default cap of 8, a ninth concurrent scan is answered clean with reason
            // busy at once.
            if (channel->inFlight.load() >= options.maxInFlight) {
                channel->answer(native::ScanAnswer{scanRequest.id, native::ScanVerdict::clean, {}, "busy"});
                continue;
            }
            // Counted before the thread starts so the next request in this batch already sees it.
            ++channel->inFlight;
            std::thread(scan, channel, options, std::move(scanRequest)).detach();
        }
        // A parse error or a failed reader closes the channel with status 1; scans already started
        // keep running.
        if (refused || reader.state() == native::MessageReader::State::failed) {
            if (!refused) {
                complain("refused " + std::string(native::describe(*reader.error())) + "; closing the channel");
            }
            status = 1;
            break;
        }
    }
    // Scans still waiting for a page's word return without one, so the agent is sent no outcome
    // for them.
    channel->end();
    // Only a greeted channel is recorded as disconnected.
    if (greeted && options.statusFile) writeExtensionStatus(*options.statusFile, true, false);
    return status;
}

}  // namespace fl::posix
