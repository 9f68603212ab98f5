// One question and its answer, stage by stage.
#include "app/turn.hpp"
#include "app/report.hpp"

#include "console/messages.hpp"
#include "console/streams.hpp"
#include "runtime/cancel.hpp"
#include "text/utf8.hpp"

#include <cstdio>
#include <utility>

namespace {

// Takes one turn from question to spoken answer and boils what the stages found down to a single
// result. turn_run calls turn_stages, which stops at the first stage that returns false, then lets
// the question source finish, then hands the record and the signal to turn_result_of. The record
// is the state they share: stages write their text and flags into it, and its stage name tells
// where a turn that did not complete stopped. The display is told of each stage from here, while
// the question source begins its own.
bool turn_stages(const turn_plan &plan, turn_io &io, turn_record &record)
{
    record.question = io.question.question(record);
    if (!record.question)
        return false;
    // Named before the call, so that an answer that fails leaves "answer" as the stage the turn
    // stopped in.
    turn_stage_begins(record, io.display, "answer");
    if (!io.answer.answer(*record.question, record))
        return false;
    // The answerer has already moved the record on to "speech" at its first sound; going on would
    // print the answer and speak it again.
    if (plan.answer_speaks)
        return true; // it was spoken as it was written
    // Reading the answer here relies on the answerer having set it whenever it returns true.
    std::printf(msg::answer_line, terminal_text(*record.answer).c_str());
    turn_stage_begins(record, io.display, "speech");
    return io.speech.speak(*record.answer, record);
}

} // namespace

turn_result turn_run(const turn_plan &plan, turn_io &io, turn_record &record,
                     const cancel_scope &cancel)
{
    // Kept rather than returned on at once, because finish has to run after a failed or
    // interrupted stage too.
    const bool completed = turn_stages(plan, io, record);
    // A recording saved meanwhile must be in place by the end of the turn.
    const bool finished = io.question.finish(record);
    // Both must hold: a turn spoken to its end whose finish returns false still counts as not
    // completed, and its stage is the last one begun. The signal number is read last, so a signal
    // that arrives during finish is seen.
    return turn_result_of(completed && finished, record, cancel.signal_number());
}

turn_result turn_result_of(bool completed, const turn_record &record, int signal)
{
    turn_result result;
    // Set apart from the outcome: a turn that completed with signal 2 pending gets a null stage
    // and yet ends as interrupted.
    result.stage = completed ? nullptr : record.stage;
    result.signal = signal;
    // The order decides when several hold. A barge-in makes the answerer return false, so without
    // this first test it would end as a failure; the closing phrase and silence likewise come
    // before the final else because they also stop the stages early.
    if (record.barged_in)
        result.outcome = turn_outcome::barged_in;
    else if (signal != 0)
        result.outcome = turn_outcome::interrupted;
    else if (completed)
        result.outcome = turn_outcome::answered;
    else if (record.closing)
        result.outcome = turn_outcome::closing_phrase;
    else if (record.silent)
        result.outcome = turn_outcome::no_speech;
    else
        result.outcome = turn_outcome::failed;
    return result;
}

void turn_stage_begins(turn_record &record, turn_display &display, const char *stage)
{
    // Only the pointer is kept, so the text must outlive the record and the result made from it;
    // string literals do.
    record.stage = stage;
    display.stage(stage);
}

void turn_end_shown(turn_display &display, const turn_result &result, bool conversation)
{
    display.phase(turn_phase::idle);
    // Silence with conversation false counts as failed and sounds the tone; with conversation true
    // it stays quiet. Interrupts, barge-ins and closing phrases never sound it.
    const bool failed = result.outcome == turn_outcome::failed ||
                        (result.outcome == turn_outcome::no_speech && !conversation);
    if (failed)
        display.cue(earcon_kind::turn_failed);
}

void report_unterminated(turn_record &record, const char *text)
{
    failure what;
    failure_say(what, failure_stream::error, "%s%s", text,
                console_state().conversation ? "\n" : "");
    report_failure(record, std::move(what));
}
