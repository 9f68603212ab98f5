// The answer asked for whole, then synthesized whole and played.
#include "app/whole_answer.hpp"
#include "app/plan.hpp"
#include "net/session.hpp"
#include "runtime/signals.hpp"

#include "app/languages.hpp"
#include "app/local_speech.hpp"
#include "app/report.hpp"
#include "app/turn.hpp"
#include "audio/capture.hpp"
#include "audio/playback.hpp"
#include "console/messages.hpp"
#include "console/streams.hpp"
#include "services/deepgram_listen.hpp"
#include "services/deepgram_speak.hpp"

#include <cstdio>
#include <utility>

// Runs a turn's answer in two blocking steps. The question goes to the language model and the text
// is kept in record.answer; later that text is turned into one complete audio buffer, which is
// played only once synthesis has finished. Failures go through report_failure along with the
// record, and the return value only tells whether the step delivered. Speech comes from the local
// voice when the settings choose it, or when the service is unavailable and no signal has arrived.
bool whole_answerer::answer(std::string_view question, turn_record &record)
{
    stage_timer timer("answer");
    failure why;
    record.answer =
        ai_ask(question, plan_answer(settings_), session_, &cancel_, why, conversation_);
    report_failure(record, std::move(why));
    return record.answer.has_value();
}

std::optional<curl_response_data>
whole_answer_synthesize(std::string_view answer, const settings_data &run_settings,
                        curl_session_data &session, const cancel_scope &cancel, turn_record &record)
{
    stage_timer timer("speech synthesis");
    // Everything below reads this copy, adjusted to the record's language, and not run_settings.
    const settings_data settings = languages_spoken_in(run_settings, record.language);
    if (settings.local_voice)
        return local_speech_whole(answer, settings, record, nullptr);
    failure why;
    bool unavailable = false;
    std::optional<curl_response_data> audio = dg_text_to_speech(
        answer, plan_speak(settings), session, &cancel, why, nullptr, &unavailable);
    // The answer is written and paid for: when the service cannot speak it, this machine does.
    if (!audio && unavailable && cancel.signal_number() == 0)
        return local_speech_whole(answer, settings, record, &why);
    // Also reached on success. The local fallback above has already returned, taking the reason
    // with it.
    report_failure(record, std::move(why));
    return audio;
}

bool played_speaker::speak(std::string_view answer, turn_record &record)
{
    const std::optional<curl_response_data> audio =
        whole_answer_synthesize(answer, settings_, session_, cancel_, record);
    if (!audio)
        return false;
    std::fflush(stdout);
    stage_timer timer("playback");
    display_.stage("playback");
    failure why;
    int result = audio_play(audio->data.get(), audio->size, settings_.playback_device, &cancel_,
                            why, &record.first_sample_at);
    if (result == 0)
        return true;
    // Told with the device's lines: the reason --json gives is read from all of them.
    if (cancel_.signal_number() == 0)
        failure_say(why, failure_stream::error, console_state().conversation ? "%s\n" : "%s",
                    msg::playback_failed);
    // After a signal nothing is printed above, but the failure is still passed on with the record.
    report_failure(record, std::move(why));
    return false;
}
