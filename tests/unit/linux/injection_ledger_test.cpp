/*
 * Checks that InjectionLedger pairs each noted input (kind, code, press or release, deadline) with
 * at most one later matching event. A consumed or expired note never matches again, and two notes
 * for the same key cover two events.
 */
#include "linux/injection_ledger.h"

#include <gtest/gtest.h>

namespace fl::linux_port {
namespace {

TEST(InjectionLedger, ANoteExcusesExactlyOneMatchingEventBeforeItExpires) {
    InjectionLedger ledger;
    const TimePoint t0{};
    // The note expires at t0+2s and every consume here runs by t0+1s, so only kind, code and
    // direction decide the outcome.
    ledger.note(InjectedKind::key, 36, true, t0 + std::chrono::seconds(2));

    EXPECT_FALSE(ledger.consume(InjectedKind::key, 36, false, t0)) << "a release does not use a press note";
    EXPECT_FALSE(ledger.consume(InjectedKind::button, 36, true, t0)) << "kinds are kept apart";
    EXPECT_FALSE(ledger.consume(InjectedKind::key, 37, true, t0));
    EXPECT_TRUE(ledger.consume(InjectedKind::key, 36, true, t0 + std::chrono::seconds(1)));
    EXPECT_FALSE(ledger.consume(InjectedKind::key, 36, true, t0 + std::chrono::seconds(1))) << "used up";
}

TEST(InjectionLedger, AnExpiredNoteNeverExcusesALaterRealEvent) {
    InjectionLedger ledger;
    const TimePoint t0{};
    ledger.note(InjectedKind::button, 1, true, t0 + std::chrono::seconds(2));
    EXPECT_EQ(ledger.pending(t0), 1u);
    // A consume at exactly the deadline fails, so a note counts only strictly before it, and
    // pending then drops from 1 to 0.
    EXPECT_FALSE(ledger.consume(InjectedKind::button, 1, true, t0 + std::chrono::seconds(2)));
    EXPECT_EQ(ledger.pending(t0 + std::chrono::seconds(2)), 0u);
}

TEST(InjectionLedger, TwoNotesForTheSameKeyCoverTwoEvents) {
    InjectionLedger ledger;
    const TimePoint t0{};
    ledger.note(InjectedKind::key, 36, true, t0 + std::chrono::seconds(2));
    ledger.note(InjectedKind::key, 36, true, t0 + std::chrono::seconds(2));
    EXPECT_TRUE(ledger.consume(InjectedKind::key, 36, true, t0));
    EXPECT_TRUE(ledger.consume(InjectedKind::key, 36, true, t0));
    EXPECT_FALSE(ledger.consume(InjectedKind::key, 36, true, t0));
}

}  // namespace
}  // namespace fl::linux_port
