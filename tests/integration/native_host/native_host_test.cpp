// ferrowline-native-host started as the browser starts it (a child with the channel on its
// standard input and output) against a scripted agent socket: what the extension gets back,
// what the agent is handed, the status file, and every kind of broken channel.
#include "posix/unix_submission_listener.h"
#include "relay/native_messaging.h"
#include "relay/submission_protocol.h"
#include "runtime/run_loop.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <poll.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fl {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

using Script = std::function<void(const relay::Submission&, const std::shared_ptr<SubmissionReply>&)>;

// Sends one encoded answer. last defaults to true, which ends the reply; false leaves it open for
// a later answer, such as a final verdict after pending.
void answer(const std::shared_ptr<SubmissionReply>& reply, relay::Verdict verdict, std::string line = {}, bool last = true) {
    reply->send(relay::encodeAnswer({verdict, std::move(line)}), last);
}

// The agent's socket, answering each submission by script.
class Agent {
public:
    explicit Agent(std::string socketPath) : path_(std::move(socketPath)) {}
    // Stops the loop and joins the thread. The thread closes the listener after run returns, so
    // the listener is opened and closed on the same thread.
    ~Agent() {
        loop_.stop();
        if (thread_.joinable()) thread_.join();
    }

    // Runs a private run loop on its own thread and posts listen onto it. start spins until the
    // posted job has run, then asserts the socket is listening; being void, a failed ASSERT only
    // returns from start.
    void start(Script script) {
        script_ = std::move(script);
        thread_ = std::thread([this] {
            loop_.post([this] {
                // Each frame is decoded by its kind. A frame that does not decode to a Submission
                // gets its connection closed with no answer.
                listening_ = listener_.listen(path_, [this](ReceivedFrame frame, std::shared_ptr<SubmissionReply> reply) {
                    const auto kind = static_cast<relay::FrameKind>(frame.kind);
                    const auto decoded = relay::decodeSubmission(frame.payload, kind);
                    if (!std::holds_alternative<relay::Submission>(decoded)) return reply->close();
                    const auto& submission = std::get<relay::Submission>(decoded);
                    {
                        std::lock_guard lock(mutex_);
                        (kind == relay::FrameKind::registration ? registrations_ : submissions_).push_back(submission);
                        // Every reply is held here for the agent's lifetime, so a script that
                        // never answers, or answers later, still has a live reply.
                        kept_.push_back(reply);
                    }
                    // A registration is only recorded and closed; the script sees submissions
                    // only.
                    if (kind == relay::FrameKind::registration) return reply->close();
                    if (script_) script_(submission, reply);
                });
                // Set after listen returns, so once start sees started_, listening_ already holds
                // the result.
                started_ = true;
            });
            loop_.run();
            listener_.close();
        });
        while (!started_) std::this_thread::sleep_for(1ms);
        ASSERT_TRUE(listening_);
    }
    // Copies under the lock, so the returned vector does not change while the agent thread keeps
    // appending.
    std::vector<relay::Submission> submissions() {
        std::lock_guard lock(mutex_);
        return submissions_;
    }
    std::vector<relay::Submission> registrations() {
        std::lock_guard lock(mutex_);
        return registrations_;
    }

private:
    std::string path_;
    RunLoopExecutor loop_;
    posix::UnixSubmissionListener listener_{loop_};
    std::thread thread_;
    std::atomic<bool> started_{false};
    std::atomic<bool> listening_{false};
    Script script_;
    std::mutex mutex_;
    std::vector<relay::Submission> submissions_;
    std::vector<relay::Submission> registrations_;
    std::vector<std::shared_ptr<SubmissionReply>> kept_;
};

// Wraps a JSON body in the native-messaging framing the host reads on stdin.
std::string message(const json& body) { return relay::native::frame(body.dump()); }

// Builds a version-1 scan request with trigger enter and the given id and text.
json scan(const std::string& id, const std::string& text) {
    return {{"v", 1}, {"type", "scan"}, {"id", id}, {"trigger", "enter"}, {"text", text}};
}

// The host as a child process.
class Host {
public:
    // Forks the host with three close-on-exec pipes. The child wires them to stdin, stdout and
    // stderr and gets only the four environment variables built here, with its runtime and data
    // folders under dir.
    Host(const fs::path& dir, int deadlineMs, int outcomeMs = 4000) {
        int in[2], out[2], err[2];
        // Aborts the test process when any of the pipes cannot be created.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) std::abort();
        const std::string runtime = "XDG_RUNTIME_DIR=" + (dir / "run").string();
        const std::string data = "XDG_DATA_HOME=" + (dir / "data").string();
        // deadlineMs bounds the wait for the agent's verdict, and outcomeMs bounds the wait for
        // the page's word after a replacement; both reach the host through its environment.
        const std::string deadline = "FERROWLINE_NATIVE_HOST_DEADLINE_MS=" + std::to_string(deadlineMs);
        const std::string outcome = "FERROWLINE_NATIVE_HOST_OUTCOME_MS=" + std::to_string(outcomeMs);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            // argv[1] is an extension origin.
            char* const argv[] = {const_cast<char*>(FL_NATIVE_HOST), const_cast<char*>("chrome-extension://test/"), nullptr};
            char* const envp[] = {const_cast<char*>(runtime.c_str()), const_cast<char*>(data.c_str()),
                                  const_cast<char*>(deadline.c_str()), const_cast<char*>(outcome.c_str()), nullptr};
            ::execve(FL_NATIVE_HOST, argv, envp);
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        // The parent keeps the write end of stdin and the read ends of stdout and stderr. Having
        // closed the other ends, it sees end of file on stdout once the host exits, and the host
        // sees end of input after closeInput.
        input_ = in[1];
        output_ = out[0];
        errors_ = err[0];
    }
    // Closes stdin, then kills and reaps a host that exitStatus has not yet seen exit, and finally
    // closes the remaining pipes.
    ~Host() {
        closeInput();
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(output_);
        ::close(errors_);
    }

    // False once the host has closed its end.
    bool write(const std::string& bytes) {
        // Loops because a pipe write may be partial.
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(input_, bytes.data() + done, bytes.size() - done);
            // With SIGPIPE ignored by the fixture, writing to a host that closed its stdin fails
            // here and returns false.
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
    void closeInput() {
        // Safe to call twice, because input_ is -1 after the first close.
        if (input_ >= 0) ::close(input_);
        input_ = -1;
    }

    // The next message the host sent, or nothing by the deadline or at the end of its output.
    std::optional<json> next(std::chrono::milliseconds within = 20s) {
        // Feeds the reader until it leaves needMore, polling with the time left. A poll timeout or
        // error just retries until the deadline; end of file or a read error returns nullopt.
        const auto deadline = Clock::now() + within;
        while (reader_.state() == relay::native::MessageReader::State::needMore) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return std::nullopt;
            pollfd p{output_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            char buffer[65536];
            const ssize_t n = ::read(output_, buffer, sizeof buffer);
            if (n <= 0) return std::nullopt;
            reader_.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
        }
        // Any reader state other than complete gives nullopt.
        if (reader_.state() != relay::native::MessageReader::State::complete) return std::nullopt;
        // json::parse throws on a body that is not JSON, which fails the test.
        return json::parse(reader_.take());
    }

    // The exit status, or -1 when the host is still running at the deadline; a signal is 128+n.
    int exitStatus(std::chrono::milliseconds within = 20s) {
        // Polls waitpid every 5 ms. A host killed by SIGKILL reports 128 + 9 = 137.
        const auto deadline = Clock::now() + within;
        while (Clock::now() < deadline) {
            int status = 0;
            const pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                // Marks the child as reaped, so the destructor neither kills nor waits for it
                // again.
                exited_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(5ms);
        }
        return -1;
    }
    // Switches stderr to non-blocking and reads whatever is buffered now, stopping at the first
    // empty or failed read. Text the host writes later is not included.
    std::string errorText() {
        std::string text;
        char buffer[4096];
        ::fcntl(errors_, F_SETFL, O_NONBLOCK);
        ssize_t n;
        while ((n = ::read(errors_, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
        return text;
    }
    // Whether the host has closed its output (the browser sees the channel end).
    bool outputClosed(std::chrono::milliseconds within = 20s) {
        // Waits for stdout to become readable, then reads one byte. A read of 0 means end of file;
        // actual data means the host is still writing, so the result is false.
        pollfd p{output_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(within.count())) <= 0) return false;
        char c;
        return ::read(output_, &c, 1) == 0;
    }

private:
    pid_t pid_ = -1;
    bool exited_ = false;
    int input_ = -1, output_ = -1, errors_ = -1;
    relay::native::MessageReader reader_;
};

class NativeHostTest : public ::testing::Test {
protected:
    NativeHostTest() {
        // With SIGPIPE ignored, writing to a host that has stopped reading fails with an error
        // instead of ending the test process.
        std::signal(SIGPIPE, SIG_IGN);
        static int counter = 0;
        // The pid plus a per-process counter gives each fixture its own folder, for example
        // fl-nhost-4242-3 for the third one.
        dir = fs::temp_directory_path() / ("fl-nhost-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
        fs::remove_all(dir);
        fs::create_directories(dir / "run");
        // The runtime folder is made owner-only, as XDG_RUNTIME_DIR requires.
        fs::permissions(dir / "run", fs::perms::owner_all, fs::perm_options::replace);
        // These are the socket and status-file paths the host uses under its XDG runtime and data
        // folders.
        socket = (dir / "run" / "ferrowline" / "submissions.sock").string();
        statusFile = dir / "data" / "Ferrowline" / "extension_status.json";
    }
    ~NativeHostTest() override {
        // The host is destroyed first, so it is killed before the agent's socket goes away. The
        // folder is removed last.
        host.reset();
        agent.reset();
        fs::remove_all(dir);
    }
    void startAgent(Script script) {
        agent = std::make_unique<Agent>(socket);
        agent->start(std::move(script));
    }
    // By default the verdict deadline is 2500 ms and the outcome bound is 4000 ms.
    Host& startHost(int deadlineMs = 2500, int outcomeMs = 4000) {
        host = std::make_unique<Host>(dir, deadlineMs, outcomeMs);
        return *host;
    }
    json status() {
        std::ifstream in(statusFile);
        // Parsing with exceptions off yields a discarded value when the file is missing or is not
        // JSON, so a comparison fails instead of throwing.
        return json::parse(in, nullptr, false);
    }

    fs::path dir;
    std::string socket;
    fs::path statusFile;
    std::unique_ptr<Agent> agent;
    std::unique_ptr<Host> host;
};

TEST_F(NativeHostTest, EachVerdictOfTheAgentReachesTheExtensionUnderItsRequestsId) {
    // The script maps each text to one reply sequence: run alone, pending then hold, or pending
    // then rewrite.
    startAgent([](const relay::Submission& s, const std::shared_ptr<SubmissionReply>& reply) {
        if (s.text == "hello there") return answer(reply, relay::Verdict::run);
        if (s.text == "keep it") {
            answer(reply, relay::Verdict::pending, {}, false);
            return answer(reply, relay::Verdict::hold);
        }
        answer(reply, relay::Verdict::pending, {}, false);
        answer(reply, relay::Verdict::rewrite, "token [REDACTED] ünïcode");
    });
    Host& h = startHost();
    ASSERT_TRUE(h.write(message({{"v", 1}, {"type", "hello"}, {"version", "1.0.0"}})));
    EXPECT_EQ(h.next(), json({{"v", 1}, {"type", "ready"}}));

    ASSERT_TRUE(h.write(message(scan("a1", "hello there"))));
    // The agent's run verdict reaches the extension as clean.
    EXPECT_EQ(h.next(), json({{"v", 1}, {"id", "a1"}, {"verdict", "clean"}}));

    ASSERT_TRUE(h.write(message(scan("a2", "token ghp_secret ünïcode"))));
    EXPECT_EQ(h.next(), json({{"v", 1}, {"id", "a2"}, {"verdict", "pending"}}));
    // A rewrite becomes a violation with remedy replace and the agent's text, with non-ASCII
    // characters kept intact.
    EXPECT_EQ(h.next(), json({{"v", 1}, {"id", "a2"}, {"verdict", "violation"}, {"remedy", "replace"},
                              {"text", "token [REDACTED] ünïcode"}}));

    ASSERT_TRUE(h.write(message(scan("a3", "keep it"))));
    EXPECT_EQ(h.next(), json({{"v", 1}, {"id", "a3"}, {"verdict", "pending"}}));
    // A hold becomes a violation with remedy keep and no text.
    EXPECT_EQ(h.next(), json({{"v", 1}, {"id", "a3"}, {"verdict", "violation"}, {"remedy", "keep"}}));

    // The agent was handed the page's text as a browser's, in the name of the process that
    // started the host (here this test).
    const auto submissions = agent->submissions();
    // There are three submissions, one per scan; the host's single registration is listed
    // separately.
    ASSERT_EQ(submissions.size(), 3u);
    EXPECT_EQ(submissions[1].text, "token ghp_secret ünïcode");
    EXPECT_EQ(submissions[1].source, relay::SourceKind::browser);
    EXPECT_EQ(submissions[1].pid, ::getpid());
    const auto registrations = agent->registrations();
    ASSERT_EQ(registrations.size(), 1u);
    EXPECT_EQ(registrations[0].pid, ::getpid());

    h.closeInput();
    // Closing stdin is the normal end, with exit status 0 and nothing on stderr.
    EXPECT_EQ(h.exitStatus(), 0);
    EXPECT_EQ(h.errorText(), "");
}

TEST_F(NativeHostTest, TheStatusFileSaysConnectedWhileTheExtensionIsThereAndNotAfter) {
    Host& h = startHost();
    // No status file exists before the extension says hello.
    EXPECT_FALSE(fs::exists(statusFile));
    ASSERT_TRUE(h.write(message({{"v", 1}, {"type", "hello"}, {"version", "1.0.0"}})));
    ASSERT_TRUE(h.next());
    EXPECT_EQ(status(), json({{"installed", true}, {"connected", true}}));
    // The file is readable and writable by its owner only.
    EXPECT_EQ(fs::status(statusFile).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    h.closeInput();
    EXPECT_EQ(h.exitStatus(), 0);
    // After a clean exit the file remains, with connected set to false.
    EXPECT_EQ(status(), json({{"installed", true}, {"connected", false}}));
}

TEST_F(NativeHostTest, WithoutAnAgentOrWithASlowOneTheActionIsLetGoWithinTheDeadline) {
    {
        // With no agent socket at all, a 300 ms deadline still yields clean with reason
        // agent-absent.
        Host& h = startHost(300);
        ASSERT_TRUE(h.write(message(scan("n1", "anything"))));
        EXPECT_EQ(h.next(5s), json({{"v", 1}, {"id", "n1"}, {"verdict", "clean"}, {"reason", "agent-absent"}}));
    }
    startAgent([](const relay::Submission&, const std::shared_ptr<SubmissionReply>&) {});  // never answers
    Host& h = startHost(300);
    const auto sent = Clock::now();
    ASSERT_TRUE(h.write(message(scan("s1", "anything"))));
    EXPECT_EQ(h.next(10s), json({{"v", 1}, {"id", "s1"}, {"verdict", "clean"}, {"reason", "timeout"}}));
    // At least 250 ms passed, 50 ms of slack under the 300 ms deadline, so the host really waited
    // before letting the action go.
    EXPECT_GE(Clock::now() - sent, 250ms);
}

TEST_F(NativeHostTest, APromptLeftOpenInOneTabDoesNotHoldAnotherTabsAnswer) {
    startAgent([](const relay::Submission& s, const std::shared_ptr<SubmissionReply>& reply) {
        if (s.text == "secret") return answer(reply, relay::Verdict::pending, {}, false);  // the user has not chosen
        answer(reply, relay::Verdict::run);
    });
    // t1 stays pending, yet t2 on the same host gets its own clean answer, so one open scan does
    // not block the next.
    Host& h = startHost(1000);
    ASSERT_TRUE(h.write(message(scan("t1", "secret"))));
    EXPECT_EQ(h.next(), json({{"v", 1}, {"id", "t1"}, {"verdict", "pending"}}));
    ASSERT_TRUE(h.write(message(scan("t2", "fine"))));
    EXPECT_EQ(h.next(), json({{"v", 1}, {"id", "t2"}, {"verdict", "clean"}}));
}

TEST_F(NativeHostTest, AReplacementTooLongForTheBrowserKeepsTheFieldInstead) {
    // Quotes double when escaped: under the agent's bound, over the browser's.
    startAgent([](const relay::Submission&, const std::shared_ptr<SubmissionReply>& reply) {
        // 700 KiB of quotes become 1400 KiB once escaped, which is over 1 MiB.
        answer(reply, relay::Verdict::rewrite, std::string(700 * 1024, '"'));
    });
    Host& h = startHost();
    ASSERT_TRUE(h.write(message(scan("l1", "x"))));
    EXPECT_EQ(h.next(), json({{"v", 1}, {"id", "l1"}, {"verdict", "violation"}, {"remedy", "keep"}, {"reason", "too-long"}}));
    EXPECT_NE(h.errorText().find("longer than the browser takes"), std::string::npos);
}

TEST_F(NativeHostTest, ManyScansAtOnceCostABoundedNumberOfAgentConnections) {
    // The agent only ever says pending and keeps every connection open.
    startAgent([](const relay::Submission&, const std::shared_ptr<SubmissionReply>& reply) {
        answer(reply, relay::Verdict::pending, {}, false);
    });
    Host& h = startHost();
    std::string burst;
    for (int i = 0; i < 40; ++i) burst += message(scan("f" + std::to_string(i), "x"));
    ASSERT_TRUE(h.write(burst));
    int pending = 0, busy = 0;
    for (int i = 0; i < 40; ++i) {
        const auto m = h.next();
        ASSERT_TRUE(m);
        if ((*m)["verdict"] == "pending") ++pending;
        if (m->value("reason", "") == "busy") ++busy;
    }
    // Only 8 scans reach the agent and stay pending; the other 32 are answered at once with reason
    // busy.
    EXPECT_EQ(pending, 8);
    EXPECT_EQ(busy, 32);
    EXPECT_EQ(agent->submissions().size(), 8u);
}

// What the agent heard after each rewrite: the outcome frame's kind and payload, or nothing.
struct Heard {
    // text identifies the scan, frame is empty when no outcome frame arrived, and after is the
    // time from sending the rewrite to the callback.
    std::string text;
    std::optional<ReceivedFrame> frame;
    Clock::duration after{};
};

TEST_F(NativeHostTest, ThePagesWordOnAReplacementReachesTheAgentOnTheSameConnection) {
    std::mutex mutex;
    std::vector<Heard> heard;
    startAgent([&](const relay::Submission& s, const std::shared_ptr<SubmissionReply>& reply) {
        const auto sent = Clock::now();
        // The callback gets the next frame on the same connection, or nothing; the test expects
        // nothing when the host closes first.
        reply->sendAndAwait(relay::encodeAnswer({relay::Verdict::rewrite, "[REDACTED] " + s.text}), 20s,
                            [&, text = s.text, sent](std::optional<ReceivedFrame> frame) {
                                std::lock_guard lock(mutex);
                                heard.push_back({text, std::move(frame), Clock::now() - sent});
                            });
    });
    // Polls heard every 5 ms for up to 20 s, since the callbacks run on the agent thread.
    const auto heardOf = [&](const std::string& text) -> std::optional<Heard> {
        const auto deadline = Clock::now() + 20s;
        while (Clock::now() < deadline) {
            {
                std::lock_guard lock(mutex);
                for (const auto& h : heard)
                    if (h.text == text) return h;
            }
            std::this_thread::sleep_for(5ms);
        }
        return std::nullopt;
    };
    // outcomeMs of 300 bounds how long the host waits for the page's word after a replacement.
    Host& h = startHost(2500, 300);
    const std::pair<const char*, const char*> words[] = {{"w1", "verified"}, {"w2", "unverified"}};
    for (const auto& [id, word] : words) {
        SCOPED_TRACE(word);
        ASSERT_TRUE(h.write(message(scan(id, id))));
        EXPECT_EQ(h.next(), json({{"v", 1}, {"id", id}, {"verdict", "violation"}, {"remedy", "replace"},
                                  {"text", std::string("[REDACTED] ") + id}}));
        // A word for a scan that got no replacement, and a second one, are dropped; the channel stays.
        ASSERT_TRUE(h.write(message({{"v", 1}, {"type", "outcome"}, {"id", "nobody"}, {"outcome", "verified"}})));
        ASSERT_TRUE(h.write(message({{"v", 1}, {"type", "outcome"}, {"id", id}, {"outcome", word}})));
        // Only the first word for an id is passed on, so this second verified is dropped.
        ASSERT_TRUE(h.write(message({{"v", 1}, {"type", "outcome"}, {"id", id}, {"outcome", "verified"}})));
        const auto got = heardOf(id);
        ASSERT_TRUE(got);
        ASSERT_TRUE(got->frame);
        EXPECT_EQ(got->frame->kind, static_cast<std::uint8_t>(relay::FrameKind::outcome));
        const auto outcome = relay::decodeOutcome(got->frame->payload);
        ASSERT_TRUE(std::holds_alternative<relay::RemedyOutcome>(outcome));
        // The raw value equals the page's word, verified or unverified, rather than the later
        // verified.
        EXPECT_EQ(relay::rawValue(std::get<relay::RemedyOutcome>(outcome)), word);
    }
    // A page that says nothing: the host gives up at its own bound and the agent hears the close,
    // long before its own wait ends.
    ASSERT_TRUE(h.write(message(scan("w3", "w3"))));
    // The replacement for w3 reaches the extension, but no outcome message follows.
    ASSERT_TRUE(h.next());
    const auto silent = heardOf("w3");
    ASSERT_TRUE(silent);
    EXPECT_FALSE(silent->frame);
    // This is far below the agent's 20 s wait, because the host's 300 ms bound closed the
    // connection.
    EXPECT_LT(silent->after, 10s);
    // Still serving.
    ASSERT_TRUE(h.write(message({{"v", 1}, {"type", "hello"}, {"version", "1.0.0"}})));
    EXPECT_EQ(h.next(), json({{"v", 1}, {"type", "ready"}}));
    EXPECT_NE(h.errorText().find("ignored an outcome no replacement waits for"), std::string::npos);
    h.closeInput();
    EXPECT_EQ(h.exitStatus(), 0);
}

// One malformed input: its label, the raw bytes written after a good hello, and the reason the
// host must print.
struct Broken {
    const char* name;
    std::string bytes;
    const char* error;
};

// Writes only the 4-byte length prefix in host byte order, which native messaging uses, with no
// body.
std::string lengthOnly(std::uint32_t length) {
    std::string out(4, '\0');
    std::memcpy(out.data(), &length, 4);
    return out;
}

TEST_F(NativeHostTest, ABrokenChannelIsNamedOnStandardErrorAndClosedWithoutACrash) {
    // The cases cover framing (length and truncation), encoding (JSON, UTF-8, depth, object shape)
    // and the fields of scan, hello and outcome messages.
    const std::vector<Broken> cases = {
        {"zero length", lengthOnly(0) + "{}", "refused a message of length 0"},
        {"4 GiB length", lengthOnly(0xFFFFFFFFu) + "{\"v\":1}", "refused a message longer than 1 MiB"},
        {"1 MiB and one byte", lengthOnly((1u << 20) + 1) + "{", "refused a message longer than 1 MiB"},
        {"stream ends inside the length", std::string("\x10\x00", 2), "refused the channel ended inside a message"},
        {"stream ends inside the body", lengthOnly(100) + "{\"v\":1,", "refused the channel ended inside a message"},
        {"not JSON", relay::native::frame("{\"v\":1,"), "refused a message that is not JSON"},
        {"invalid UTF-8", relay::native::frame("{\"v\":1,\"type\":\"scan\",\"id\":\"a\",\"trigger\":\"enter\",\"text\":\"\xC3\x28\"}"),
         "refused a message that is not UTF-8"},
        {"overlong UTF-8", relay::native::frame("{\"v\":1,\"type\":\"hello\",\"version\":\"\xC0\xAF\"}"),
         "refused a message that is not UTF-8"},
        {"lone surrogate escape", relay::native::frame(R"({"v":1,"type":"scan","id":"a","trigger":"enter","text":"\ud800"})"),
         "refused a message that is not JSON"},
        {"not an object", relay::native::frame("[1,2]"), "refused a message that is not a JSON object"},
        {"nested", relay::native::frame("{\"v\":1,\"a\":[[[[1]]]]}"), "refused a message nested too deeply"},
        {"other version", message({{"v", 2}, {"type", "hello"}, {"version", "1"}}), "refused a message of an unknown protocol version"},
        {"unknown type", message({{"v", 1}, {"type", "open"}}), "refused a message of an unknown type"},
        {"unknown field", message({{"v", 1}, {"type", "scan"}, {"id", "a"}, {"trigger", "enter"}, {"text", ""}, {"url", "x"}}),
         "refused an unknown field"},
        {"missing text", message({{"v", 1}, {"type", "scan"}, {"id", "a"}, {"trigger", "enter"}}), "refused a missing field"},
        {"text of another kind", message({{"v", 1}, {"type", "scan"}, {"id", "a"}, {"trigger", "enter"}, {"text", 5}}),
         "refused a field of the wrong kind or size"},
        {"id with a newline", message(scan("a\nb", "x")), "refused a field of the wrong kind or size"},
        {"id too long", message(scan(std::string(65, 'a'), "x")), "refused a field of the wrong kind or size"},
        {"other trigger", message({{"v", 1}, {"type", "scan"}, {"id", "a"}, {"trigger", "paste"}, {"text", "x"}}),
         "refused a field of the wrong kind or size"},
        {"outcome of another word", message({{"v", 1}, {"type", "outcome"}, {"id", "a"}, {"outcome", "maybe"}}),
         "refused a field of the wrong kind or size"},
        {"outcome as a boolean", message({{"v", 1}, {"type", "outcome"}, {"id", "a"}, {"outcome", true}}),
         "refused a field of the wrong kind or size"},
        {"outcome with a bad id", message({{"v", 1}, {"type", "outcome"}, {"id", "a b"}, {"outcome", "verified"}}),
         "refused a field of the wrong kind or size"},
        {"outcome with an extra field", message({{"v", 1}, {"type", "outcome"}, {"id", "a"}, {"outcome", "verified"}, {"text", "x"}}),
         "refused an unknown field"},
        {"outcome without its word", message({{"v", 1}, {"type", "outcome"}, {"id", "a"}}), "refused a missing field"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Host& h = startHost();
        // A good message first: what came before the broken one is still answered.
        ASSERT_TRUE(h.write(message({{"v", 1}, {"type", "hello"}, {"version", "1.0.0"}})));
        EXPECT_EQ(h.next(), json({{"v", 1}, {"type", "ready"}}));
        // The write result is ignored, since the host may stop reading before taking every byte.
        h.write(c.bytes);
        // Only a stream that ends needs its end; the others are refused with the channel still open.
        if (std::string_view(c.name).starts_with("stream ends")) h.closeInput();
        // Every case must end with exit status 1 and the host's stdout closed.
        EXPECT_EQ(h.exitStatus(), 1);
        EXPECT_TRUE(h.outputClosed());
        // stderr must hold exactly one line: the program name, the reason and the closing notice.
        EXPECT_EQ(h.errorText(), std::string("ferrowline-native-host: ") + c.error + "; closing the channel\n");
        // The channel is gone: the state says so.
        EXPECT_EQ(status()["connected"], false);
    }
}

}  // namespace
}  // namespace fl
