// The conversation: listening, answering and listening again until it is closed, and the
// history it continues and keeps.
#pragma once

#include "app/exit_status.hpp"
#include "app/settings.hpp"
#include "app/turn_record.hpp"
#include "runtime/cancel.hpp"
#include "services/anthropic_messages.hpp"
#include "services/history.hpp"

#include <cstddef>
#include <cstdint>

// The conversation a run continues: from the history file, or new.
struct history_run_data {
    bool kept = false; // continued across turns or runs: the request carries it
    history_data history;
    std::size_t saved = 0;  // of its messages, those the history file already holds
    bool trim_told = false; // that the file's oldest exchanges are being dropped
    ai_conversation_data conversation;
};

// Reads the history file, if any, before anything else happens; false after printing why
// it cannot be used (the file is left as it is).
bool conversation_load_history(const settings_data &settings, history_run_data &run);

// Keeps a completed exchange, in the history file too when there is one; false after saying
// why the file could not be written (kept in the record as the turn's reason).
bool conversation_keep_exchange(const settings_data &settings, history_run_data &history,
                                turn_record &record);

// How the conversation stands between turns.
struct conversation_counters {
    std::uint32_t answers = 0;   // given so far, barged-in ones and those whose turn then failed
    int failed_in_a_row = 0;     // turns that failed since the last answer
    std::uint32_t max_turns = 0; // answers before it ends; 0: no limit
    std::uint32_t answered = 0;  // questions answered in turns that did not fail
};

// What the conversation goes on with after a turn.
enum class conversation_move {
    ask_again,   // the next question
    resume,      // Ctrl-C stopped the answer: the interrupt is forgotten, what was heard kept
    carry_words, // the user spoke over the answer: those words begin the next question
    end          // with `status`
};

struct conversation_step {
    conversation_move move = conversation_move::ask_again;
    int status = exit_completed;
    bool interrupted = false; // the end says so on standard error
    bool unanswered = false;  // no question was answered and the last turns failed: says so
};

// How the last turn went, as the conversation weighs it.
struct conversation_turn_data {
    turn_result result;
    bool listened = false;     // its recording ended before any interrupt
    bool heard_kept = true;    // after a barge-in: what was heard of the answer was kept
    bool answer_given = false; // the model answered, whatever failed after
};

// Decides what follows a turn and counts it: a signal ends the conversation (128 + n) unless
// it was Ctrl-C after listening; silence or a closing phrase ends it; an answer (barged-in or
// not, its turn failed after it or not) counts towards --max-turns; three failures in a row end
// it. A conversation that ends with no question answered and its last turns failed has failed.
conversation_step conversation_next(const conversation_turn_data &turn,
                                    conversation_counters &counters);

// Listens, answers and listens again until the user closes the conversation, a listening
// window hears nothing, enough answers were given, or a signal ends it; returns the exit
// status.
int conversation_run(const settings_data &settings, history_run_data &history,
                     const cancel_scope &run);
