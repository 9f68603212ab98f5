// The answerer that speaks the answer sentence by sentence while it is being written.
#include "app/streamed_answerer.hpp"
#include "console/account.hpp"
#include "text/utf8.hpp"

#include "app/languages.hpp"
#include "app/live_answer.hpp"
#include "app/report.hpp"
#include "app/turn.hpp"
#include "console/messages.hpp"

#include <cstdio>
#include <string>
#include <utility>

namespace {

// What the answer's first sound moves on.
struct speaking_context {
    turn_record &record;
    turn_display &display;
};

void on_speaking(void *context) noexcept
{
    auto &speaking = *static_cast<speaking_context *>(context);
    turn_stage_begins(speaking.record, speaking.display, "speech");
    speaking.display.stage("playback"); // its first piece is playing
}

void say_listening_work(const streamed_answer_data &spoken)
{
    account_verbose(msg::barge_in_work, spoken.listening_work_s, spoken.listened_s,
                    spoken.listened_s > 0 ? 100.0 * spoken.listening_work_s / spoken.listened_s
                                          : 0.0,
                    spoken.room_delay_ms ? (std::to_string(*spoken.room_delay_ms) + " ms").c_str()
                                         : "not measured");
    // Each in whole dB, the coupling signed: a louder echo than what was played is above 0.
    char coupling[32] = "not measured", cancellation[32] = "not measured";
    if (spoken.echo_coupling_db)
        std::snprintf(coupling, sizeof coupling, "%+.0f dB", *spoken.echo_coupling_db);
    if (spoken.echo_cancellation_db)
        std::snprintf(cancellation, sizeof cancellation, "%.0f dB", *spoken.echo_cancellation_db);
    account_verbose(msg::barge_in_echo, coupling, cancellation);
}

// Keeps in the record what became of the answer; true when it played whole.
bool keep_spoken(streamed_answer_data &spoken, bool completed, turn_record &record)
{
    failure_append(record.told, std::move(spoken.told));
    record.local_voice = record.local_voice || spoken.local_voice;
    if (spoken.local_voice_reason)
        record.local_voice_reason = std::move(spoken.local_voice_reason);
    if (spoken.barged_in) {
        account_verbose(msg::barge_in_heard, terminal_text(spoken.spoken).c_str());
        record.barged_in = true;
        record.interrupting = std::move(spoken.interrupting);
        record.first_sample_at = spoken.first_sample_at;
        if (!spoken.spoken.empty())
            record.answer = std::move(spoken.spoken);
        return false;
    }
    record.first_token_at = spoken.first_token_at;
    record.first_audio_byte_at = spoken.first_audio_byte_at;
    record.first_sample_at = spoken.first_sample_at;
    // Cut short, the answer is what was heard of it.
    if (completed)
        record.answer = std::move(spoken.answer);
    else if (!spoken.spoken.empty())
        record.answer = std::move(spoken.spoken);
    if (spoken.playback_failed) {
        report_unterminated(record, msg::playback_failed);
    }
    return completed;
}

} // namespace

bool streamed_answerer::answer(std::string_view question, turn_record &record)
{
    const streamed_answerer_context_data &context = context_;
    stage_timer timer("answer, speech synthesis and playback");
    streamed_answer_data spoken;
    speaking_context speaking{record, context.display};
    streamed_answer_hooks_data hooks;
    hooks.context = &speaking;
    hooks.on_speaking = on_speaking;
    snd_pcm_t *listen_on = context.settings.barge_in && context.recorder != nullptr
                               ? context.recorder->pcm.get()
                               : nullptr;
    if (listen_on != nullptr)
        hooks.overheard_by = context.live; // with live transcription, the service listens too
    bool completed = false;
    // The answer asked during the last pause is the one to play if it asked this question.
    if (context.eager != nullptr && eager_take(*context.eager, question, record)) {
        completed = eager_release(*context.eager, spoken, hooks, listen_on);
    } else {
        completed = streamed_answer_speak(
            question, languages_spoken_in(context.settings, record.language), context.session,
            context.conversation, context.cancel, spoken, hooks, listen_on);
    }
    if (listen_on != nullptr)
        say_listening_work(spoken);
    return keep_spoken(spoken, completed, record);
}
