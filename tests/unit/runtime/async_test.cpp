/*
 * Drives the coroutine runtime on a VirtualExecutor, whose clock moves only when a test calls
 * advance(); runUntilIdle() runs what is ready without moving time. Tasks start with spawn() and
 * are observed through the handle's done(), get() and cancel(). The helper coroutines provide
 * sleeps that end with a value, shrug off cancellation or throw, and the tests combine them with
 * withTimeout, onWorker, AsyncChannel and Observable. Tests that involve a real thread loop on
 * waitForPost() and runUntilIdle() until the handle is done.
 */
#include "runtime/async.h"
#include "runtime/channel.h"
#include "runtime/observable.h"
#include "runtime/virtual_executor.h"

#include <gtest/gtest.h>

#include <thread>

namespace fl {
namespace {

Task<int> valueAfter(Duration d, int v) {
    co_await sleep(d);
    co_return v;
}

// sleep yields true when the full duration passed and false when cancellation cut it short; this
// helper passes that flag out.
Task<bool> plainSleep(Duration d) { co_return co_await sleep(d); }

// Runs for `d` whatever cancellation says, like work that cannot stop early.
Task<int> stubbornFor(Executor& ex, Duration d, int v) {
    // The new TaskContext replaces the inherited one; that is how the caller's cancellation is
    // kept away from this sleep.
    co_await plainSleep(d).withContext(TaskContext{&ex, {}});
    co_return v;
}

Task<int> failingAfter(Duration d) {
    co_await sleep(d);
    throw std::runtime_error("boom");
}

TEST(Executor, NothingFiresAt999msThatIsDueAt1000ms) {
    VirtualExecutor ex;
    int fired = 0;
    // The item is due exactly at 1000ms. advance(999ms) stops one millisecond short, and the next
    // 1ms reaches it.
    ex.postAfter(1000ms, [&] { ++fired; });
    ex.advance(999ms);
    EXPECT_EQ(fired, 0);
    ex.advance(1ms);
    EXPECT_EQ(fired, 1);
}

TEST(Executor, ItemsRunInDueOrderThenPostingOrderAndCancelledOnesNever) {
    VirtualExecutor ex;
    std::vector<int> order;
    ex.postAfter(20ms, [&] { order.push_back(3); });
    ex.postAfter(10ms, [&] { order.push_back(1); });
    // Items due at the same time run in posting order, so 1 runs before 2.
    ex.postAfter(10ms, [&] { order.push_back(2); });
    auto c = ex.postAfter(15ms, [&] { order.push_back(99); });
    // cancel() on the returned handle drops the item, so 99 is never appended.
    c.cancel();
    EXPECT_EQ(ex.nextDueTime(), ex.now() + 10ms);
    ex.advance(1s);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(Executor, ClockStandsAtEachItemsDueTimeWhileItRuns) {
    VirtualExecutor ex;
    auto start = ex.now();
    auto wallStart = ex.wallNow();
    std::vector<Duration> seen;
    ex.postAfter(300ms, [&] {
        seen.push_back(ex.now() - start);
        // This item is posted from inside a running item while the clock reads 300ms, so it is due
        // at 500ms, still within the same advance(1s).
        ex.postAfter(200ms, [&] { seen.push_back(ex.now() - start); });
    });
    ex.advance(1s);
    EXPECT_EQ(seen, (std::vector<Duration>{300ms, 500ms}));
    // After all items run, the clock ends at the full advance, and the wall clock moves by the
    // same amount.
    EXPECT_EQ(ex.now() - start, 1s);
    EXPECT_EQ(ex.wallNow() - wallStart, 1s);
}

TEST(Task, ValuesAndErrorsTravelThroughCoAwait) {
    VirtualExecutor ex;
    auto outer = [](Duration d) -> Task<int> {
        int a = co_await valueAfter(d, 20);
        try {
            co_await failingAfter(d);
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "boom");
            a += 1;
        }
        co_return a * 2;
    };
    // valueAfter gives 20 at 100ms. failingAfter throws at 200ms and the catch makes that 21, so
    // the result is 42. runUntilIdle alone cannot finish it because neither sleep is due until
    // time advances.
    auto h = spawn(ex, outer(100ms));
    ex.runUntilIdle();
    EXPECT_FALSE(h.done());
    ex.advance(200ms);
    ASSERT_TRUE(h.done());
    EXPECT_EQ(h.get(), 42);
}

TEST(Task, ACancelledSleepWakesAtOnceAndSaysSo) {
    VirtualExecutor ex;
    auto sleeper = []() -> Task<bool> { co_return co_await sleep(10s); };
    auto h = spawn(ex, sleeper());
    ex.advance(1s);
    ASSERT_FALSE(h.done());
    // Cancelling at 1s wakes the 10s sleep with false. The second task, left alone for the full
    // 10s, gets true.
    h.cancel();
    ex.runUntilIdle();
    ASSERT_TRUE(h.done());
    EXPECT_FALSE(h.get());

    auto h2 = spawn(ex, sleeper());
    ex.advance(10s);
    EXPECT_TRUE(h2.get());
}

TEST(Task, ASleepInACancelledTaskDoesNotWaitAtAll) {
    VirtualExecutor ex;
    // The task is cancelled before it ever runs, so the sleep returns false at once rather than
    // waiting 5s.
    auto h = spawn(ex, plainSleep(5s));
    h.cancel();
    ex.runUntilIdle();
    ASSERT_TRUE(h.done());
    EXPECT_FALSE(h.get());
}

TEST(WithTimeout, AFastOperationReturnsItsValueWhenItEnds) {
    VirtualExecutor ex;
    auto h = spawn(ex, withTimeout(2500ms, valueAfter(1s, 7)));
    // The operation ends at 1000ms, well before the 2500ms deadline.
    ex.advance(999ms);
    EXPECT_FALSE(h.done());
    ex.advance(1ms);
    ASSERT_TRUE(h.done());
    EXPECT_EQ(h.get(), 7);
    // The deadline's timer was cancelled with it: nothing is left to run.
    EXPECT_EQ(ex.pendingCount(), 0u);
}

TEST(WithTimeout, AnOperationThatIgnoresCancellationIsAwaitedAndThenTimesOut) {
    VirtualExecutor ex;
    auto h = spawn(ex, withTimeout(2500ms, stubbornFor(ex, 4s, 7)));
    // At 2500ms the deadline cancels the operation, but it keeps sleeping until 4000ms. 2500 plus
    // 1499 is still short; the last 1ms finishes it, and only then is TimeoutError raised.
    ex.advance(2500ms);
    EXPECT_FALSE(h.done()) << "the group must wait for the cancelled operation";
    ex.advance(1499ms);
    EXPECT_FALSE(h.done());
    ex.advance(1ms);
    ASSERT_TRUE(h.done());
    EXPECT_THROW(h.get(), TimeoutError);
}

TEST(WithTimeout, ACooperativeOperationIsCancelledAtTheDeadline) {
    VirtualExecutor ex;
    bool sawCancel = false;
    auto op = [&]() -> Task<int> {
        bool completed = co_await sleep(10s);
        sawCancel = !completed;
        co_return 1;
    };
    auto h = spawn(ex, withTimeout(2500ms, op()));
    // The cancelled sleep returns false, so the operation finishes at the deadline itself. The
    // result is still TimeoutError, not its value 1.
    ex.advance(2500ms);
    ASSERT_TRUE(h.done());
    EXPECT_TRUE(sawCancel);
    EXPECT_THROW(h.get(), TimeoutError);
}

TEST(WithTimeout, TheOperationsErrorIsRethrown) {
    VirtualExecutor ex;
    // The failure at 1s comes before the 2500ms deadline, so it propagates as the operation's own
    // error.
    auto h = spawn(ex, withTimeout(2500ms, failingAfter(1s)));
    ex.advance(1s);
    ASSERT_TRUE(h.done());
    EXPECT_THROW(h.get(), std::runtime_error);
}

TEST(WithTimeout, CancellingTheCallerCancelsBothChildren) {
    VirtualExecutor ex;
    auto op = []() -> Task<int> {
        if (!co_await sleep(10s)) throw CancelledError();
        co_return 1;
    };
    auto h = spawn(ex, withTimeout(2500ms, op()));
    ex.advance(1s);
    // Cancelling the outer handle reaches the operation, which throws CancelledError; the caller
    // sees that error, not a timeout.
    h.cancel();
    ex.runUntilIdle();
    ASSERT_TRUE(h.done());
    EXPECT_THROW(h.get(), CancelledError);
}

TEST(OnWorker, BlockingWorkResumesOnTheExecutor) {
    VirtualExecutor ex;
    WorkerPool pool(2);
    auto mainThread = std::this_thread::get_id();
    std::thread::id workThread, resumeThread;
    auto t = [&]() -> Task<int> {
        int v = co_await onWorker(pool, [&] {
            workThread = std::this_thread::get_id();
            return 41;
        });
        resumeThread = std::this_thread::get_id();
        co_return v + 1;
    };
    auto h = spawn(ex, t());
    // The work finishes on another thread and posts the resume back. waitForPost blocks for that
    // post, capped at 5s, and runUntilIdle then runs it on this thread.
    while (!h.done()) {
        ex.waitForPost(5s);
        ex.runUntilIdle();
    }
    EXPECT_EQ(h.get(), 42);
    EXPECT_NE(workThread, mainThread);
    EXPECT_EQ(resumeThread, mainThread);
}

TEST(AsyncChannel, FedFromAnotherThreadDeliversInOrderAndEndsOnFinish) {
    VirtualExecutor ex;
    auto ch = AsyncChannel<int>::create();
    auto consumer = [](std::shared_ptr<AsyncChannel<int>> c) -> Task<std::vector<int>> {
        std::vector<int> got;
        while (auto v = co_await c->next()) got.push_back(*v);
        co_return got;
    };
    auto h = spawn(ex, consumer(ch));
    // Lets the consumer start and suspend in next() before any producer exists.
    ex.runUntilIdle();
    std::thread producer([ch] {
        // yield is called from the producer thread. The values arrive in order, and finish() makes
        // next() return empty, which ends the consumer's loop.
        for (int i = 0; i < 1000; ++i) ch->yield(i);
        ch->finish();
    });
    while (!h.done()) {
        ex.waitForPost(5s);
        ex.runUntilIdle();
    }
    producer.join();
    auto got = h.get();
    ASSERT_EQ(got.size(), 1000u);
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)], i);
    EXPECT_FALSE(ch->yield(5)) << "a finished channel takes nothing more";
}

TEST(AsyncChannel, CancellingTheConsumerEndsItsWait) {
    VirtualExecutor ex;
    auto ch = AsyncChannel<int>::create();
    auto consumer = [](std::shared_ptr<AsyncChannel<int>> c) -> Task<bool> {
        auto v = co_await c->next();
        co_return v.has_value();
    };
    auto h = spawn(ex, consumer(ch));
    ex.runUntilIdle();
    // The consumer is suspended in next() on a channel that never gets a value; cancelling it
    // makes next() return empty.
    h.cancel();
    ex.runUntilIdle();
    ASSERT_TRUE(h.done());
    EXPECT_FALSE(h.get());
}

TEST(Observable, DeliversCurrentValueFirstAndRepeatedValuesOnceWithDeduplication) {
    VirtualExecutor ex;
    Observable<int> plain(ex, 1);
    // The third argument turns on deduplication.
    Observable<int> dedup(ex, 1, true);
    std::vector<int> a, b;
    // subscribe delivers the current value 1 first. Deliveries happen only when the executor runs,
    // hence the runUntilIdle calls before each check.
    auto sa = plain.subscribe([&](int v) { a.push_back(v); });
    auto sb = dedup.subscribe([&](int v) { b.push_back(v); });
    for (int v : {2, 2, 3}) {
        plain.set(v);
        dedup.set(v);
    }
    ex.runUntilIdle();
    EXPECT_EQ(a, (std::vector<int>{1, 2, 2, 3}));
    EXPECT_EQ(b, (std::vector<int>{1, 2, 3}));
    sa.reset();
    plain.set(4);
    ex.runUntilIdle();
    EXPECT_EQ(a.back(), 3) << "an ended subscription receives nothing";
}

}  // namespace
}  // namespace fl
