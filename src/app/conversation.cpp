// The conversation: listening, answering and listening again until it is closed.
#include "app/conversation.hpp"
#include "app/plan.hpp"
#include "console/account.hpp"

#include "app/check.hpp"

#include "app/report.hpp"
#include "app/turn.hpp"
#include "app/turn_parts.hpp"
#include "audio/capture.hpp"
#include "audio/playback.hpp"
#include "console/account.hpp"
#include "console/messages.hpp"
#include "console/streams.hpp"
#include "net/session.hpp"
#include "runtime/signals.hpp"
#include "services/credentials.hpp"
#include "services/deepgram_live.hpp"
#include "text/utf8.hpp"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <span>
#include <utility>
#include <vector>

bool conversation_load_history(const settings_data &settings, history_run_data &run)
{
    run.kept = settings.conversation || settings.history_path;
    run.conversation.history = &run.history;
    run.conversation.turns = settings.history_turns;
    if (settings.history_path) {
        history_load_data loaded = history_load(*settings.history_path);
        if (!loaded.problem.empty()) {
            std::fprintf(stderr, msg::bad_history_file, settings.history_path->c_str(),
                         loaded.problem.c_str());
            return false;
        }
        run.history = std::move(loaded.history);
        run.saved = run.history.messages.size();
        if (const failure why = history_can_write(*settings.history_path); failed(why)) {
            account_failure(why);
            return false;
        }
    }
    // An instruction given now wins over the one the conversation started from.
    run.conversation.system =
        settings.system.value_or(run.history.system.value_or(history_default_system));
    return true;
}

bool conversation_keep_exchange(const settings_data &settings, history_run_data &history,
                                turn_record &record)
{
    history_add(history.history, *record.question, *record.answer);
    if (!settings.history_path)
        return true;
    // Only what this run added: the file may hold other runs' exchanges since it was read.
    const auto &messages = history.history.messages;
    history_save_data saved =
        history_save(*settings.history_path, std::span(messages).subspan(history.saved),
                     history.conversation.system);
    if (failed(saved.why)) {
        report_failure(record, std::move(saved.why));
        return false;
    }
    history.saved = messages.size();
    if (saved.trimmed && !history.trim_told) {
        std::fflush(stdout);
        std::fprintf(stderr, msg::history_trimmed, settings.history_path->c_str(),
                     history_longest_file >> 20);
        history.trim_told = true; // once: from now on every exchange kept drops an old one
    }
    return true;
}

namespace {

constexpr int failed_turns_before_giving_up = 3;

conversation_step end_with(int status, bool interrupted = false)
{
    return {conversation_move::end, status, interrupted};
}

// The end of a conversation not ended by a signal: failed if its last turn failed, or if
// nothing was answered after turns that failed.
conversation_step end_after(const conversation_counters &counters, bool last_failed)
{
    conversation_step step = end_with(exit_completed);
    step.unanswered = counters.answered == 0 && counters.failed_in_a_row > 0;
    if (step.unanswered || last_failed)
        step.status = exit_stage_failed;
    return step;
}

} // namespace

conversation_step conversation_next(const conversation_turn_data &turn,
                                    conversation_counters &counters)
{
    const turn_result &result = turn.result;
    if (result.signal != 0) {
        if (result.signal != SIGINT || !turn.listened)
            return end_with(128 + result.signal, true);
        return {conversation_move::resume};
    }
    switch (result.outcome) {
    case turn_outcome::no_speech:
    case turn_outcome::closing_phrase:
        return end_after(counters, false);
    case turn_outcome::barged_in:
        if (turn.heard_kept)
            ++counters.answered;
        else if (++counters.failed_in_a_row >= failed_turns_before_giving_up)
            return end_after(counters, true);
        if (++counters.answers == counters.max_turns)
            return end_after(counters, !turn.heard_kept);
        return {conversation_move::carry_words};
    case turn_outcome::answered:
        counters.failed_in_a_row = 0;
        ++counters.answered;
        if (++counters.answers == counters.max_turns)
            return end_after(counters, false);
        return {conversation_move::ask_again};
    case turn_outcome::interrupted:
    case turn_outcome::failed:
        break;
    }
    ++counters.failed_in_a_row;
    // An answer given is an answer counted, whatever failed after it.
    const bool last_answer = turn.answer_given && ++counters.answers == counters.max_turns;
    if (last_answer || counters.failed_in_a_row >= failed_turns_before_giving_up)
        return end_after(counters, true);
    return {conversation_move::ask_again};
}

namespace {

// Checks before the first listening what would otherwise fail a turn: the keys and both
// devices; false after printing what is wrong.
bool conversation_can_start(const settings_data &settings, curl_session_data &session,
                            audio_recorder_data &recorder)
{
    // Read once: the conversation's exchanges use what was read here.
    failure why;
    bool keys = credentials_session_key(session, "DEEPGRAM_API_KEY", msg::deepgram_key_unset,
                                        failure_stream::error, why)
                    .has_value();
    keys = credentials_session_key(session, "ANTHROPIC_API_KEY", msg::anthropic_key_unset,
                                   failure_stream::output, why) &&
           keys;
    account_failure(why);
    if (!keys)
        return false;
    // Listening while the answer plays, the device holds half a second: the audio thread
    // reads it a period at a time, and the next question between turns.
    constexpr std::uint32_t barge_in_buffer_frames = 24000;
    why = {};
    if (!audio_recorder_open(recorder, settings.capture_device, why,
                             settings.barge_in ? barge_in_buffer_frames : 4096)) {
        account_failure(why);
        return false;
    }
    return check_speaker(settings.playback_device);
}

// What lasts from one turn of the conversation to the next.
struct conversation_state {
    const settings_data &settings;
    history_run_data &history;
    curl_session_data session; // one for the conversation: keys and connections are kept
    audio_recorder_data recorder;
    dg_live_data live;                      // one socket for the conversation, closed when it ends
    std::vector<std::int16_t> interrupting; // the words that cut the last answer short
};

// One turn of the conversation, its answer kept and the turn reported; how it went, as the
// conversation weighs it.
conversation_turn_data conversation_turn(conversation_state &state, turn_record &record,
                                         std::uint32_t number, const cancel_scope &run)
{
    const cancel_scope turn_scope(&run);
    const settings_data &settings = state.settings;
    state.session.timings.clear(); // only the last turn's are reported
    const std::vector<std::int16_t> heard_before = std::move(state.interrupting);
    state.interrupting.clear();
    turn_wiring_data wiring{settings, state.session, turn_scope};
    wiring.conversation = &state.history.conversation;
    wiring.recorder = &state.recorder;
    wiring.live = settings.stream ? &state.live : nullptr;
    wiring.eager = wiring.live != nullptr && settings.eager;
    wiring.heard_before = heard_before.empty() ? nullptr : &heard_before;
    wiring.closing_phrases = &settings.stop_phrases;
    turn_parts parts(wiring);
    bool completed = parts.run(record).stage == nullptr;
    std::fflush(stdout);
    if (completed && turn_scope.signal_number() == 0)
        completed = conversation_keep_exchange(settings, state.history, record);
    conversation_turn_data turn;
    turn.result = turn_result_of(completed, record, turn_scope.signal_number());
    turn_end_shown(parts.display(), turn.result, true);
    report_turn(settings, record, turn.result, state.session.timings, number);
    turn.result.signal = turn_scope.signal_number();
    turn.listened = record.listened;
    turn.answer_given = record.answer.has_value() || record.first_token_at.has_value();
    // What was heard of the answer stays in the conversation.
    if (turn.result.signal == 0 && turn.result.outcome == turn_outcome::barged_in && record.answer)
        turn.heard_kept = conversation_keep_exchange(settings, state.history, record);
    return turn;
}

} // namespace

int conversation_run(const settings_data &settings, history_run_data &history,
                     const cancel_scope &run)
{
    conversation_state state{settings, history, {}, {}, {}, {}};
    if (!curl_session_init(state.session, plan_transfer(settings)))
        state.session.share.reset();
    state.session.failures_say_where = true;
    if (!conversation_can_start(settings, state.session, state.recorder)) {
        std::fflush(stdout);
        return exit_usage;
    }
    // A person at a terminal is told how to end it; a script knows.
    if (::isatty(STDERR_FILENO) && !settings.json && !settings.stop_phrases.empty())
        std::fprintf(stderr, msg::conversation_hint,
                     terminal_text(settings.stop_phrases.front()).c_str(), settings.seconds);
    conversation_counters counters;
    counters.max_turns = settings.max_turns;
    for (std::uint32_t number = 1;; ++number) {
        turn_record record;
        const conversation_turn_data turn = conversation_turn(state, record, number, run);
        const conversation_step step = conversation_next(turn, counters);
        if (step.move == conversation_move::resume) {
            // Ctrl-C stopped the answer: what was heard of it stays in the conversation.
            signals_clear_interrupt();
            if (record.answer && record.first_sample_at)
                conversation_keep_exchange(settings, history, record);
        }
        if (turn.result.signal == 0 && turn.result.outcome == turn_outcome::answered &&
            settings.timings)
            report_timings(record, state.session.timings);
        if (step.move == conversation_move::carry_words)
            state.interrupting = std::move(record.interrupting);
        if (step.move == conversation_move::end) {
            if (step.interrupted)
                std::fputs(msg::interrupted, stderr);
            else if (turn.result.outcome == turn_outcome::no_speech && record.recording &&
                     !record.recording->heard_speech)
                std::fprintf(stderr, msg::conversation_no_speech, settings.seconds);
            if (step.unanswered) {
                std::fflush(stdout);
                std::fprintf(stderr, msg::conversation_unanswered, counters.failed_in_a_row,
                             counters.failed_in_a_row == 1 ? "" : "s");
            }
            return step.status;
        }
    }
}
