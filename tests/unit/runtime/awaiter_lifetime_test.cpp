// GCC 12 destroys a brace-initialised aggregate awaiter twice when it is the operand of co_await,
// so every awaiter the runtime builds that way needs a constructor. These pin that down where it
// bit: an extra release of the shared state freed it while its owner still used it.

#include "runtime/async.h"
#include "runtime/virtual_executor.h"

#include <gtest/gtest.h>

namespace fl {
namespace {

Task<void> awaitGroupEnd(std::shared_ptr<detail::RaceGroup<int>> g) {
    co_await detail::GroupEnd<int>{g};
}

TEST(AwaiterLifetime, AwaitingTheEndOfATimeoutGroupReleasesItsReferenceOnce) {
    VirtualExecutor ex;
    auto g = std::make_shared<detail::RaceGroup<int>>();
    g->ended = 2;  // both children already done: no suspension
    {
        auto h = spawn(ex, awaitGroupEnd(g));
        ex.runUntilIdle();
        ASSERT_TRUE(h.done());
    }
    EXPECT_EQ(g.use_count(), 1);
}

}  // namespace
}  // namespace fl
