#include "app/ferrowline_app.h"
#include "runtime/virtual_executor.h"

#include <gtest/gtest.h>

namespace fl {
namespace {

// The product's own wiring, on a virtual clock: it builds, restores no session from an empty
// keychain, and a start fails visibly at the engine stand-in instead of pretending to protect.
TEST(FerrowlineAppCreate, BuildsTheProductWorldAndSaysWhatIsMissing) {
    VirtualExecutor ex;
    auto app = FerrowlineApp::create(ex);
    ex.runUntilIdle();
    AgentService& agent = app->agentService();
    EXPECT_FALSE(agent.isAuthenticated().value());
    // The empty keychain answered "no item", which counts as a working keychain.
    EXPECT_TRUE(agent.keychainPermissionGranted().value());
    EXPECT_EQ(agent.state().value(), AgentState::stopped);

    agent.start();
    ex.runUntilIdle();
    EXPECT_EQ(agent.state().value(), AgentState::stopped);
    EXPECT_FALSE(agent.isProtectionActive().value());
}

}  // namespace
}  // namespace fl
