/*
 * Builds a ProtectionRun through PipelineRunFactory from the fixture's simulated platform and
 * drives it in this order: start the input monitor, create the brain, then spawn the consumer loop
 * on the virtual executor. A Return held by the monitor is decided by the pipeline and delivered.
 * After stopInputMonitor, a decision still pending injects nothing and the loop finishes. A loop
 * started with no brain created ends at once.
 */
#include "brain_fixture.h"

#include "decision/pipeline_run.h"
#include "recording_secret_share_presenter.h"

namespace fl::brain_test {
namespace {

// Ignores every stop request, so nothing outside the run reacts during these tests.
class NoAgent : public AgentStopRequester {
public:
    void requestStop(StopKind, std::optional<std::string>) override {}
};

class PipelineRunTest : public BrainTest {
protected:
    std::unique_ptr<ProtectionRun> makeRun() {
        InputMonitor::Dependencies monitorDeps{platform.inputTap, platform.accessibility, platform.workspace, axManager,
                                               targets, shortcuts, agent, telemetry, console, ex, recovery};
        DlpBrainServices services{ex,      console,   axManager, platform.accessibility, platform.workspace,
                                  platform.pasteboard, platform.injector, rules, allowList, policies, telemetry,
                                  prompts, incidents, sanitizer};
        // The factory is kept in a member so it lives as long as the fixture, alongside the run it
        // made.
        factory = std::make_unique<PipelineRunFactory>(monitorDeps, scanner, services);
        return factory->makeRun();
    }

    VirtualExecutor recovery;
    RecordingSecretSharePresenter secretShares;
    GlobalShortcutManager shortcuts{platform.workspace, secretShares};
    NoAgent agent;
    std::unique_ptr<PipelineRunFactory> factory;
};

TEST_F(PipelineRunTest, AReturnHeldBackByTheRunsMonitorIsDecidedByItsPipelineAndNothingFollowsAStop) {
    auto run = makeRun();
    ASSERT_TRUE(run->startInputMonitor());
    ASSERT_TRUE(platform.inputTap.waitUntilListening(std::chrono::seconds(10)));
    std::vector<std::optional<AgentStatus>> seen;
    run->createBrain([&](std::optional<AgentStatus> s) { seen.push_back(s); });
    auto loop = spawn(ex, run->consumerLoop());
    ex.runUntilIdle();

    platform.desktop.typeText("hi");
    // pressKey returning false means the tap swallowed the key for the pipeline to decide.
    EXPECT_FALSE(platform.desktop.pressKey(key_code::RETURN));  // held back
    ex.advance(100ms);
    // Within 100 ms of virtual time the pipeline has scanned "hi" and replayed the Return, so the
    // chat process got the message.
    EXPECT_EQ(platform.desktop.sentMessages(chat.pid), std::vector<std::string>{"hi"});

    // A decision still pending when protection stops injects nothing.
    scanner.delay = 1s;
    platform.desktop.typeText("late");
    EXPECT_FALSE(platform.desktop.pressKey(key_code::RETURN));
    // With a 1 s scan delay, stopping at 10 ms leaves the "late" decision still waiting on the
    // scanner.
    ex.advance(10ms);
    run->stopInputMonitor();
    ex.advance(5s);
    EXPECT_TRUE(loop.done());
    EXPECT_EQ(platform.desktop.sentMessages(chat.pid), std::vector<std::string>{"hi"});
    std::size_t returns = 0;
    // Only one Return key-down may appear: the one replayed for "hi", not one for "late".
    for (const auto& k : keyDowns()) returns += k.event.keyCode == key_code::RETURN ? 1 : 0;
    EXPECT_EQ(returns, 1u);
}

// createBrain is never called here, so consumerLoop has no pipeline to read from and finishes on
// the first idle run.
TEST_F(PipelineRunTest, ALoopWithoutAPipelineEndsAtOnce) {
    auto run = makeRun();
    auto loop = spawn(ex, run->consumerLoop());
    ex.runUntilIdle();
    EXPECT_TRUE(loop.done());
    run->cancelPendingHudTask();  // harmless without a pipeline
}

}  // namespace
}  // namespace fl::brain_test
