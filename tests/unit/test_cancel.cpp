// Cancel scopes: a cancellation reaches every scope inside, never the ones around it.
#include "runtime/cancel.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace {

int pending_signal = 0;
int signal_source()
{
    return pending_signal;
}

TEST(CancelScope, ReachesInnerScopesOnly)
{
    cancel_scope run, turn(&run), answer(&turn), piece(&answer);
    answer.cancel(cancel_reason::barge_in);
    EXPECT_FALSE(run.cancelled());
    EXPECT_FALSE(turn.cancelled());
    EXPECT_EQ(answer.reason(), cancel_reason::barge_in);
    EXPECT_EQ(piece.reason(), cancel_reason::barge_in);
    // The first reason stays; an outer one is seen where the scope has none of its own.
    answer.cancel(cancel_reason::dropped);
    turn.cancel(cancel_reason::dropped);
    EXPECT_EQ(piece.reason(), cancel_reason::barge_in);
    answer.reset();
    EXPECT_EQ(piece.reason(), cancel_reason::dropped);
}

TEST(CancelScope, TheRunReadsTheSignal)
{
    cancel_scope run(signal_source), turn(&run);
    EXPECT_FALSE(turn.cancelled());
    pending_signal = 2;
    EXPECT_EQ(turn.reason(), cancel_reason::signal);
    EXPECT_EQ(turn.signal_number(), 2);
    pending_signal = 0; // dealt with: the run goes on
    EXPECT_FALSE(turn.cancelled());
    EXPECT_EQ(turn.signal_number(), 0);
}

TEST(CancelScope, SleepEndsWhenCancelled)
{
    cancel_scope run;
    EXPECT_TRUE(cancel_sleep(0.01, &run));
    EXPECT_TRUE(cancel_sleep(0.01, nullptr));
    run.cancel(cancel_reason::dropped);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(cancel_sleep(10, &run));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

} // namespace
