// Asking during a pause: when to ask, when to drop, and what to release.
#include "app/eager.hpp"
#include "app/languages.hpp"
#include "text/phrases.hpp"

#include "services/history.hpp"

#include <new>
#include <string>

namespace {

// Silence after speech that counts as a pause worth answering.
constexpr unsigned pause_ms = 250;

} // namespace

void eager_pause(eager_data &eager, dg_live_data &live, turn_record &record,
                 unsigned silent_ms) noexcept
{
    const bool service_heard_end = live.speech_final;
    live.speech_final = false;
    if (silent_ms == 0) {
        if (eager.asked_in_pause)
            streamed_answer_cancel(eager.early); // the speaker went on
        eager.asked_in_pause = false;
        return;
    }
    // The service's final results often come after the pause was first answered, with the
    // words its interim results had not caught up with.
    const bool revised = eager.asked_in_pause && live.finals != eager.finals_asked;
    if (!revised && (eager.asked_in_pause || (silent_ms < pause_ms && !service_heard_end)))
        return;
    try {
        eager.finals_asked = live.finals;
        const std::string heard = dg_live_transcript_so_far(live);
        if (revised && history_same_question(eager.early.question, heard))
            return; // what was asked still answers it
        const bool closing = eager.closing_phrases != nullptr &&
                             history_is_closing_phrase(heard, *eager.closing_phrases);
        if (heard.find_first_not_of(' ') == std::string::npos || closing)
            return;
        streamed_answer_cancel(eager.early); // its question has changed
        eager.asked_in_pause = true;
        ++record.early_asked;
        // Spoken in the language heard so far, as the whole question will be.
        const std::optional<std::string> language =
            live.language.empty() ? std::nullopt : std::optional(live.language);
        streamed_answer_hold(eager.early, heard, languages_spoken_in(eager.settings, language),
                             eager.session, eager.conversation, eager.cancel);
        streamed_answer_pump(eager.early); // then the device's waits move it on
    } catch (const std::bad_alloc &) {
        streamed_answer_cancel(eager.early); // answered once the question has ended
    }
}

void eager_turn_may_end(eager_data &eager, const std::string &words, const std::string &language,
                        turn_record &record) noexcept
{
    try {
        const bool closing = eager.closing_phrases != nullptr &&
                             history_is_closing_phrase(words, *eager.closing_phrases);
        if (words.find_first_not_of(' ') == std::string::npos || closing)
            return;
        if (eager.asked_in_pause && history_same_question(eager.early.question, words))
            return; // what was asked still answers it
        streamed_answer_cancel(eager.early);
        eager.asked_in_pause = true;
        ++record.early_asked;
        const std::optional<std::string> spoken =
            language.empty() ? std::nullopt : std::optional(language);
        streamed_answer_hold(eager.early, words, languages_spoken_in(eager.settings, spoken),
                             eager.session, eager.conversation, eager.cancel);
        streamed_answer_pump(eager.early);
    } catch (const std::bad_alloc &) {
        streamed_answer_cancel(eager.early); // answered once the question has ended
    }
}

void eager_turn_resumed(eager_data &eager) noexcept
{
    if (eager.asked_in_pause)
        streamed_answer_cancel(eager.early);
    eager.asked_in_pause = false;
}

void eager_wait(eager_data &eager, pollfd *fds, unsigned count, int timeout_ms) noexcept
{
    streamed_answer_wait(eager.early, fds, count, timeout_ms);
}

void eager_drop(eager_data &eager)
{
    streamed_answer_cancel(eager.early);
}

bool eager_take(eager_data &eager, std::string_view question, turn_record &record)
{
    if (streamed_answer_pump(eager.early) &&
        history_same_question(eager.early.question, question)) {
        ++record.early_used;
        return true;
    }
    streamed_answer_cancel(eager.early);
    return false;
}

bool eager_release(eager_data &eager, streamed_answer_data &out,
                   const streamed_answer_hooks_data &hooks, snd_pcm_t *listen_on)
{
    return streamed_answer_release(eager.early, out, hooks, listen_on);
}
