#include "posix/hook_client.h"
#include "posix/unix_submission_listener.h"
#include "relay/submission_protocol.h"
#include "runtime/run_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <future>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fl {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

relay::Submission line(std::string text) {
    relay::Submission s;
    s.app = "bash";
    s.pid = ::getpid();
    s.text = std::move(text);
    return s;
}

// Connects, sends `bytes`, and tells whether the server hung up within `limit` (and how soon).
struct RawResult {
    bool closed = false;
    std::string received;
    std::chrono::milliseconds after{0};
};
RawResult sendRaw(const std::string& path, const std::string& bytes, std::chrono::milliseconds limit) {
    RawResult result;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        result.closed = true;
        return result;
    }
    const auto start = Clock::now();
    (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    char buffer[4096];
    for (;;) {
        const auto left = limit - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        if (left <= 0ms) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            result.closed = true;
            break;
        }
        result.received.append(buffer, static_cast<std::size_t>(n));
    }
    result.after = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    ::close(fd);
    return result;
}

class RelaySocketTest : public ::testing::Test {
protected:
    RelaySocketTest() {
        // Short: a socket path has room for about a hundred bytes.
        static int counter = 0;
        folder = std::filesystem::temp_directory_path() /
                 ("fl-relay-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        path = (folder / "ferrowline" / "submissions.sock").string();
        options.socketPath = path;
        options.deadline = 400ms;
        options.userTime = 3s;
    }
    ~RelaySocketTest() override {
        listener.close();
        std::filesystem::remove_all(folder);
    }

    // A scripted agent: the text says how to answer.
    void serve() {
        ASSERT_TRUE(listener.listen(path, [this](ReceivedFrame frame, std::shared_ptr<SubmissionReply> reply) {
            ++frames;
            const auto decoded = relay::decodeSubmission(frame.payload, static_cast<relay::FrameKind>(frame.kind));
            if (!std::holds_alternative<relay::Submission>(decoded)) return reply->close();
            const auto& s = std::get<relay::Submission>(decoded);
            lastText = s.text;
            lastPeer = frame.peer;
            if (s.text == "slow") {
                held.push_back(reply);  // never answered in time
            } else if (s.text == "garbage") {
                reply->send("FLRY\x01\x10\x00\x00\x00\x01\x09", true);
            } else if (s.text == "not a frame") {
                reply->send("HTTP/1.1 200 OK\r\n\r\n", true);
            } else if (s.text.rfind("await", 0) == 0) {
                const auto sent = Clock::now();
                reply->sendAndAwait(relay::encodeAnswer({relay::Verdict::rewrite, "[REDACTED]"}), 500ms,
                                    [this, sent](std::optional<ReceivedFrame> f) {
                                        followUps.push_back({std::move(f), Clock::now() - sent});
                                    });
            } else if (s.text == "hang up") {
                reply->close();
            } else if (s.text.rfind("prompt:", 0) == 0) {
                reply->send(relay::encodeAnswer({relay::Verdict::pending, {}}), false);
                const std::string then = s.text.substr(7);
                if (then == "vanish") {
                    reply->close();
                } else {
                    loop.postAfter(100ms, [reply, then] {
                        reply->send(relay::encodeAnswer({relay::Verdict::rewrite, then}), true);
                    });
                }
            } else {
                reply->send(relay::encodeAnswer({relay::Verdict::run, {}}), true);
            }
        }));
    }

    // Serves until `done` holds (checked every few milliseconds) or a generous limit passed.
    void serveUntil(const std::function<bool()>& done) {
        auto active = std::make_shared<bool>(true);
        auto tick = std::make_shared<std::function<void()>>();
        *tick = [this, active, weak = std::weak_ptr<std::function<void()>>(tick)] {
            if (auto t = weak.lock(); t && *active) loop.postAfter(5ms, *t);
        };
        loop.post(*tick);
        loop.runUntil(done, std::chrono::seconds(60));
        *active = false;
    }
    // Runs the blocking client on a thread while the loop serves.
    posix::HookResult submit(const relay::Submission& s) {
        auto result = std::async(std::launch::async, [&] { return posix::submitToAgent(options, s); });
        serveUntil([&] { return result.wait_for(0s) == std::future_status::ready; });
        return result.get();
    }
    RawResult raw(const std::string& bytes, std::chrono::milliseconds limit) {
        auto result = std::async(std::launch::async, [&] { return sendRaw(path, bytes, limit); });
        serveUntil([&] { return result.wait_for(0s) == std::future_status::ready; });
        return result.get();
    }

    std::filesystem::path folder;
    std::string path;
    RunLoopExecutor loop;
    posix::UnixSubmissionListener listener{loop, {std::chrono::milliseconds(300), std::chrono::seconds(30), 32}};
    posix::HookClientOptions options;
    std::atomic<int> frames{0};
    std::string lastText;
    PeerCredentials lastPeer;
    std::vector<std::shared_ptr<SubmissionReply>> held;
    struct FollowUp {
        std::optional<ReceivedFrame> frame;
        Clock::duration after{};
    };
    std::vector<FollowUp> followUps;
};

// Sends a submission, reads its one answer, then sends `follow` and waits for the server to hang
// up; what the client saw of the answer.
RawResult submitThenFollow(const std::string& path, const std::string& follow, std::chrono::milliseconds limit) {
    RawResult result;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        result.closed = true;
        return result;
    }
    const std::string first = relay::encodeSubmission(line("await"));
    (void)::send(fd, first.data(), first.size(), MSG_NOSIGNAL);
    relay::FrameReader reader;
    const auto start = Clock::now();
    char buffer[4096];
    bool followed = false;
    for (;;) {
        const auto left = limit - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        if (left <= 0ms) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            result.closed = true;
            break;
        }
        result.received.append(buffer, static_cast<std::size_t>(n));
        if (!followed && reader.feed(std::string_view(buffer, static_cast<std::size_t>(n))) ==
                             relay::FrameReader::State::complete) {
            followed = true;
            (void)::send(fd, follow.data(), follow.size(), MSG_NOSIGNAL);
        }
    }
    result.after = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    ::close(fd);
    return result;
}

TEST_F(RelaySocketTest, TheSocketIsOwnerOnlyInAnOwnerOnlyFolder) {
    serve();
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::lstat((folder / "ferrowline").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    listener.close();
    EXPECT_FALSE(std::filesystem::exists(path));
}

// What the hook does with each kind of agent: the line runs unless the agent decided otherwise.
TEST_F(RelaySocketTest, TheHookRunsTheLineUnlessTheAgentDecidedAndKeepsItOnceAPromptWasLost) {
    serve();
    struct Case {
        std::string text;
        relay::Verdict verdict;
        posix::HookOutcome outcome;
        std::string line;
    };
    const Case cases[] = {
        {"ls", relay::Verdict::run, posix::HookOutcome::answered, ""},
        {"slow", relay::Verdict::run, posix::HookOutcome::timedOut, ""},
        {"garbage", relay::Verdict::run, posix::HookOutcome::refused, ""},
        {"not a frame", relay::Verdict::run, posix::HookOutcome::refused, ""},
        {"hang up", relay::Verdict::run, posix::HookOutcome::refused, ""},
        {"prompt:export T=\"$(cat '/f')\"", relay::Verdict::rewrite, posix::HookOutcome::answered,
         "export T=\"$(cat '/f')\""},
        {"prompt:vanish", relay::Verdict::hold, posix::HookOutcome::abandoned, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto start = Clock::now();
        const auto result = submit(line(c.text));
        const auto took = Clock::now() - start;
        EXPECT_EQ(result.answer.verdict, c.verdict);
        EXPECT_EQ(result.outcome, c.outcome);
        EXPECT_EQ(result.answer.line, c.line);
        // The deadline is the hook's own: a silent agent costs it, and no more than a margin.
        if (c.outcome == posix::HookOutcome::timedOut) {
            EXPECT_GE(took, options.deadline);
            EXPECT_LT(took, options.deadline + 5s);
        }
    }
}

TEST_F(RelaySocketTest, WithoutAnAgentTheHookRunsTheLineAtOnce) {
    const auto result = posix::submitToAgent(options, line("ls"));
    EXPECT_EQ(result.answer.verdict, relay::Verdict::run);
    EXPECT_EQ(result.outcome, posix::HookOutcome::absent);
    // A stale socket file with nobody behind it is the same.
    serve();
    listener.close();
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    EXPECT_EQ(posix::submitToAgent(options, line("ls")).outcome, posix::HookOutcome::absent);
}

TEST_F(RelaySocketTest, AMegabyteLineWithNulAndInvalidUtf8ArrivesByteForByte) {
    serve();
    std::string text(relay::MAX_TEXT_BYTES, 'a');
    text[10] = '\0';
    text[20] = '\xff';
    const auto result = submit(line(text));
    EXPECT_EQ(result.outcome, posix::HookOutcome::answered);
    EXPECT_EQ(lastText, text);
    EXPECT_EQ(lastPeer.pid, ::getpid());
    EXPECT_EQ(lastPeer.uid, ::geteuid());
}

// Frames the socket refuses without bothering the agent.
TEST_F(RelaySocketTest, MalformedOversizedOrUnfinishedFramesAreDroppedBeforeTheAgentSeesThem) {
    serve();
    const std::string good = relay::encodeSubmission(line("ls"));
    struct Case {
        const char* name;
        std::string bytes;
        std::chrono::milliseconds within;
    };
    const Case cases[] = {
        {"not our protocol", "GET / HTTP/1.1\r\n\r\n", 1000ms},
        {"a length beyond the bound", good.substr(0, 6) + std::string("\x7f\xff\xff\xff", 4), 1000ms},
        {"a second frame after the first", good + good, 1000ms},
        // Cut at the frame-time bound (300 ms here), not left open.
        {"half a frame, then silence", good.substr(0, good.size() / 2), 3000ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int before = frames.load();
        const auto result = raw(c.bytes, c.within);
        EXPECT_TRUE(result.closed);
        EXPECT_TRUE(result.received.empty());
        if (std::string_view(c.name) != "a second frame after the first") EXPECT_EQ(frames.load(), before);
    }
    // A peer that is slow but in time is served.
    EXPECT_EQ(submit(line("ls")).outcome, posix::HookOutcome::answered);
}

TEST_F(RelaySocketTest, AfterARewriteTheSendersWordOnItComesBackOnTheSameConnection) {
    serve();
    // The hook client passes the rewrite on and reports what became of it.
    std::string passedOn;
    options.onRewrite = [&](const relay::Answer& a) -> std::optional<relay::RemedyOutcome> {
        passedOn = a.line;
        return relay::RemedyOutcome::unverified;
    };
    const auto result = submit(line("await"));
    EXPECT_EQ(result.answer.verdict, relay::Verdict::rewrite);
    EXPECT_EQ(passedOn, "[REDACTED]");
    serveUntil([&] { return !followUps.empty(); });
    ASSERT_EQ(followUps.size(), 1u);
    ASSERT_TRUE(followUps[0].frame);
    EXPECT_EQ(followUps[0].frame->kind, static_cast<std::uint8_t>(relay::FrameKind::outcome));
    EXPECT_EQ(std::get<relay::RemedyOutcome>(relay::decodeOutcome(followUps[0].frame->payload)),
              relay::RemedyOutcome::unverified);
    EXPECT_EQ(followUps[0].frame->peer.pid, ::getpid());

    // Nothing to say: the client closes and the agent hears nothing, without waiting out its bound.
    followUps.clear();
    options.onRewrite = [](const relay::Answer&) { return std::optional<relay::RemedyOutcome>(); };
    (void)submit(line("await"));
    serveUntil([&] { return !followUps.empty(); });
    ASSERT_EQ(followUps.size(), 1u);
    EXPECT_FALSE(followUps[0].frame);
}

TEST_F(RelaySocketTest, AFollowUpThatIsLateMalformedOrOneTooManyIsHeardAsNothing) {
    serve();
    const std::string verified = relay::encodeOutcome(relay::RemedyOutcome::verified);
    struct Case {
        const char* name;
        std::string follow;
        bool heard;
    };
    const Case cases[] = {
        {"one outcome frame", verified, true},
        {"silence past the bound", "", false},
        {"not our protocol", "GET / HTTP/1.1\r\n\r\n", false},
        {"a length beyond the bound", verified.substr(0, 6) + std::string("\x7f\xff\xff\xff", 4), false},
        {"two frames", verified + verified, false},
        {"half a frame", verified.substr(0, 5), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        followUps.clear();
        const auto result = [&] {
            auto r = std::async(std::launch::async, [&] { return submitThenFollow(path, c.follow, 5000ms); });
            serveUntil([&] { return r.wait_for(0s) == std::future_status::ready && !followUps.empty(); });
            return r.get();
        }();
        // The connection ends either way, within the agent's bound (500 ms here) and then some.
        EXPECT_TRUE(result.closed);
        EXPECT_LT(result.after, 3000ms);
        ASSERT_EQ(followUps.size(), 1u);
        EXPECT_EQ(followUps[0].frame.has_value(), c.heard);
        if (!c.follow.empty() && !c.heard) EXPECT_LT(followUps[0].after, 3000ms);
        if (c.follow.empty()) EXPECT_GE(followUps[0].after, 450ms);
    }
}

TEST_F(RelaySocketTest, APeerOfAnotherUserIsDroppedEvenWhenTheSocketIsReachable) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    serve();
    // A mistake elsewhere made the place reachable: the peer check still holds.
    ::chmod((folder / "ferrowline").c_str(), 0711);
    ::chmod(folder.c_str(), 0711);
    ::chmod(path.c_str(), 0666);
    const std::string frame = relay::encodeSubmission(line("ls"));
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        const RawResult r = sendRaw(path, frame, 2000ms);
        ::_exit(r.closed && r.received.empty() ? 0 : 1);
    }
    int status = 0;
    serveUntil([&] { return ::waitpid(child, &status, WNOHANG) == child; });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(frames.load(), 0);
}

TEST_F(RelaySocketTest, ALiveSocketIsNeverTakenOverAndAStrangeFileNeverRemoved) {
    serve();
    posix::UnixSubmissionListener second{loop};
    EXPECT_FALSE(second.listen(path, [](ReceivedFrame, std::shared_ptr<SubmissionReply>) {}));
    EXPECT_EQ(submit(line("ls")).outcome, posix::HookOutcome::answered);
    listener.close();

    std::filesystem::create_directories(folder / "other");
    const auto file = folder / "other" / "submissions.sock";
    std::ofstream(file) << "keep";
    EXPECT_FALSE(second.listen(file.string(), [](ReceivedFrame, std::shared_ptr<SubmissionReply>) {}));
    EXPECT_TRUE(std::filesystem::is_regular_file(file));
}

}  // namespace
}  // namespace fl
