// One question and its answer, stage by stage: the order of the stages, knowing no device or
// service by name.
#pragma once

#include "app/turn_io.hpp"
#include "app/turn_record.hpp"

// Runs the turn's stages in order (the question, the answer, its speech) and finishes what
// the question left; returns how the turn ended, with what it learned in `record`.
turn_result turn_run(const turn_plan &plan, turn_io &io, turn_record &record,
                     const cancel_scope &cancel);

// How a turn ended, from whether every stage completed, what the record says and the signal
// that interrupted it (0 for none): a barge-in first, then an interrupt, then an answer, a
// closing phrase, silence, else a failure where the record's stage stopped.
turn_result turn_result_of(bool completed, const turn_record &record, int signal);

// Notes the stage under way in the record and shows it.
void turn_stage_begins(turn_record &record, turn_display &display, const char *stage);

// Ends the turn on the display: the phase idle, and the error tone when it failed (silence
// fails a single turn; it ends a conversation as asked).
void turn_end_shown(turn_display &display, const turn_result &result, bool conversation);

// Shows one of the texts that end without a line break on standard error (in a conversation
// more lines follow, so it gets one) and keeps it as the turn's reason.
void report_unterminated(turn_record &record, const char *text);
