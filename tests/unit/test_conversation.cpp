// What a conversation does after each turn, as a table: every way it goes on or ends.
#include "app/conversation.hpp"

#include <gtest/gtest.h>

#include <csignal>

namespace {

// Runs conversation_next over tables of finished turns and checks what it decides and how it
// updates the counters it is given. Each row sets up a turn and the counters before it, then names
// the expected move, exit status and counters after. This first table covers outcomes, signals and
// speech over an answer; the second covers answers whose turn failed afterwards and the verdict
// when nothing was answered.
TEST(Conversation, GoesOnOrEndsAfterEachTurn)
{
    struct row {
        const char *name;
        turn_outcome outcome;
        // A pending signal outweighs the outcome: with SIGHUP even an answered turn ends the
        // conversation, its counters untouched. The status is then 128 plus the number, so SIGINT,
        // which is 2, gives 130.
        int signal;
        // Decides what Ctrl-C means: once listening is over it only stops the turn and the
        // conversation resumes, but during listening it ends the conversation. SIGTERM ends it
        // even after listening.
        bool listened;
        // Matters for a turn spoken over. Kept, it counts as answered but leaves the run of
        // failures as it was, 1 staying 1. Not kept, it adds a failure, and the third in a row
        // ends the conversation with status 1.
        bool heard_kept;
        // The braces hold answers, failed_in_a_row, max_turns and answered, in that order. A
        // max_turns of 0 sets no bound; otherwise the conversation ends when answers reaches it,
        // as from {2, 0, 3, 2} to {3, 0, 3, 3}.
        conversation_counters before;
        conversation_move move;
        // Compared only where the move is end, as is says_interrupted; in rows that go on, neither
        // is looked at.
        int status;
        bool says_interrupted;
        // An answered turn clears the failures, {0, 2, 0, 0} becoming {1, 0, 0, 1}. A closing
        // phrase or a silent window changes no counter.
        conversation_counters after;
    } rows[] = {
        {"answered",
         turn_outcome::answered,
         0,
         true,
         true,
         {0, 2, 0, 0},
         conversation_move::ask_again,
         0,
         false,
         {1, 0, 0, 1}},
        {"answered, the last of --max-turns",
         turn_outcome::answered,
         0,
         true,
         true,
         {2, 0, 3, 2},
         conversation_move::end,
         0,
         false,
         {3, 0, 3, 3}},
        {"a failure",
         turn_outcome::failed,
         0,
         true,
         true,
         {1, 1, 0, 1},
         conversation_move::ask_again,
         0,
         false,
         {1, 2, 0, 1}},
        {"the third failure in a row",
         turn_outcome::failed,
         0,
         true,
         true,
         {1, 2, 0, 1},
         conversation_move::end,
         1,
         false,
         {1, 3, 0, 1}},
        {"a closing phrase",
         turn_outcome::closing_phrase,
         0,
         true,
         true,
         {4, 1, 0, 4},
         conversation_move::end,
         0,
         false,
         {4, 1, 0, 4}},
        {"a silent window",
         turn_outcome::no_speech,
         0,
         true,
         true,
         {4, 1, 0, 4},
         conversation_move::end,
         0,
         false,
         {4, 1, 0, 4}},
        {"spoken over, what was heard kept",
         turn_outcome::barged_in,
         0,
         true,
         true,
         {1, 1, 0, 1},
         conversation_move::carry_words,
         0,
         false,
         {2, 1, 0, 2}},
        {"spoken over, the last of --max-turns",
         turn_outcome::barged_in,
         0,
         true,
         true,
         {1, 0, 2, 1},
         conversation_move::end,
         0,
         false,
         {2, 0, 2, 2}},
        {"spoken over, what was heard not kept",
         turn_outcome::barged_in,
         0,
         true,
         false,
         {1, 0, 0, 1},
         conversation_move::carry_words,
         0,
         false,
         {2, 1, 0, 1}},
        {"spoken over, the third failure to keep it",
         turn_outcome::barged_in,
         0,
         true,
         false,
         {1, 2, 0, 1},
         conversation_move::end,
         1,
         false,
         {1, 3, 0, 1}},
        {"Ctrl-C after listening",
         turn_outcome::interrupted,
         SIGINT,
         true,
         true,
         {1, 1, 0, 1},
         conversation_move::resume,
         0,
         false,
         {1, 1, 0, 1}},
        {"Ctrl-C while spoken over",
         turn_outcome::barged_in,
         SIGINT,
         true,
         true,
         {1, 1, 0, 1},
         conversation_move::resume,
         0,
         false,
         {1, 1, 0, 1}},
        {"Ctrl-C while listening",
         turn_outcome::interrupted,
         SIGINT,
         false,
         true,
         {1, 0, 0, 1},
         conversation_move::end,
         128 + SIGINT,
         true,
         {1, 0, 0, 1}},
        {"SIGTERM after listening",
         turn_outcome::interrupted,
         SIGTERM,
         true,
         true,
         {1, 0, 0, 1},
         conversation_move::end,
         128 + SIGTERM,
         true,
         {1, 0, 0, 1}},
        {"a hang-up after an answer",
         turn_outcome::answered,
         SIGHUP,
         true,
         true,
         {1, 0, 0, 1},
         conversation_move::end,
         128 + SIGHUP,
         true,
         {1, 0, 0, 1}},
    };
    for (const row &r : rows) {
        // Adds the row's name to any failure below, which would otherwise not tell which row it
        // came from.
        SCOPED_TRACE(r.name);
        conversation_turn_data turn;
        turn.result.outcome = r.outcome;
        turn.result.signal = r.signal;
        turn.listened = r.listened;
        turn.heard_kept = r.heard_kept;
        // A copy, because conversation_next changes the counters in place and the row must keep
        // its starting values.
        conversation_counters counters = r.before;
        const conversation_step step = conversation_next(turn, counters);
        EXPECT_EQ(step.move, r.move);
        if (step.move == conversation_move::end) {
            EXPECT_EQ(step.status, r.status);
            EXPECT_EQ(step.interrupted, r.says_interrupted);
        }
        EXPECT_EQ(counters.answers, r.after.answers);
        EXPECT_EQ(counters.failed_in_a_row, r.after.failed_in_a_row);
        // The bound is a setting carried among the counters, so no turn may change it.
        EXPECT_EQ(counters.max_turns, r.after.max_turns);
        EXPECT_EQ(counters.answered, r.after.answered);
    }
}

// Separates two counts: answers, which works against the bound, and answered, which decides the
// verdict. A turn that gave its answer and then failed raises the first but not the second.
TEST(Conversation, TheBoundAndTheVerdictHoldWhateverFails)
{
    struct row {
        const char *name;
        turn_outcome outcome;
        // Lets a failed turn count towards the bound: {1, 0, 2, 1} with an answer reaches 2 of 2
        // and ends, while without one answers stays at 1 and the conversation goes on. The failure
        // is added to the run either way.
        bool answer_given;
        conversation_counters before;
        conversation_move move;
        // Reaching the bound on a failed turn gives 1 even when an earlier question was answered.
        // Silence after failures gives 0 if answered is at least 1, and 1 if it is 0.
        int status;
        // Expected when the conversation ends after failures with answered still 0, even if
        // answers is 2. Silence at once, with every counter at 0, is no failure: status 0 and
        // nothing to say.
        bool says_unanswered;
        conversation_counters after;
    } rows[] = {
        {"an answer whose turn then failed counts",
         turn_outcome::failed,
         true,
         {1, 0, 0, 1},
         conversation_move::ask_again,
         0,
         false,
         {2, 1, 0, 1}},
        {"an answer whose turn then failed, the last of --max-turns",
         turn_outcome::failed,
         true,
         {1, 0, 2, 1},
         conversation_move::end,
         1,
         false,
         {2, 1, 2, 1}},
        {"a failure without an answer does not count",
         turn_outcome::failed,
         false,
         {1, 0, 2, 1},
         conversation_move::ask_again,
         0,
         false,
         {1, 1, 2, 1}},
        {"the last of --max-turns, no turn answered",
         turn_outcome::failed,
         true,
         {1, 1, 2, 0},
         conversation_move::end,
         1,
         true,
         {2, 2, 2, 0}},
        {"silence after failures, nothing answered",
         turn_outcome::no_speech,
         false,
         {0, 2, 0, 0},
         conversation_move::end,
         1,
         true,
         {0, 2, 0, 0}},
        {"a closing phrase after a failure, nothing answered",
         turn_outcome::closing_phrase,
         false,
         {0, 1, 0, 0},
         conversation_move::end,
         1,
         true,
         {0, 1, 0, 0}},
        {"silence after answers whose turns all failed",
         turn_outcome::no_speech,
         false,
         {2, 2, 0, 0},
         conversation_move::end,
         1,
         true,
         {2, 2, 0, 0}},
        {"silence after failures, an earlier question answered",
         turn_outcome::no_speech,
         false,
         {1, 2, 0, 1},
         conversation_move::end,
         0,
         false,
         {1, 2, 0, 1}},
        {"silence at once",
         turn_outcome::no_speech,
         false,
         {0, 0, 0, 0},
         conversation_move::end,
         0,
         false,
         {0, 0, 0, 0}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        conversation_turn_data turn;
        turn.result.outcome = r.outcome;
        // The same for all rows, since this table is about answers and failures; signal and
        // heard_kept keep their defaults.
        turn.listened = true;
        turn.answer_given = r.answer_given;
        conversation_counters counters = r.before;
        const conversation_step step = conversation_next(turn, counters);
        EXPECT_EQ(step.move, r.move);
        // As in the first table, the status and what is said have a meaning only once the
        // conversation ends.
        if (step.move == conversation_move::end) {
            EXPECT_EQ(step.status, r.status);
            EXPECT_EQ(step.unanswered, r.says_unanswered);
            // No row here sets a signal, so an ending must not be reported as an interruption.
            EXPECT_FALSE(step.interrupted);
        }
        EXPECT_EQ(counters.answers, r.after.answers);
        EXPECT_EQ(counters.failed_in_a_row, r.after.failed_in_a_row);
        // Checked apart from answers, because a failed turn may raise that one while this must
        // stay as it was.
        EXPECT_EQ(counters.answered, r.after.answered);
    }
}

} // namespace
