// The words the speech service makes of the sound it overhears while the answer plays, judged
// against the answer's own near where it was playing: its echo is let be, anyone else's words
// are the user's, who stops the answer and begins the next question in the sound they were
// heard in.
#include "app/overheard_words.hpp"

#include "audio/barge_in.hpp"
#include "audio/format.hpp"
#include "console/account.hpp"
#include "console/messages.hpp"
#include "text/echo_words.hpp"
#include "text/utf8.hpp"

#include <algorithm>
#include <string>

namespace {

// The overheard sound kept: the user the service hears may have begun this long before.
constexpr std::uint64_t overheard_kept_samples = 8 * audio_rate;
constexpr std::size_t played_at_kept = 400; // 16 s of the loop's looks
// The words the echo carries were played before they were heard by up to the room's delay,
// and the service places them in the sound only roughly: the answer's words this far either
// side of where it was playing are echo.
constexpr std::uint64_t echo_slack_frames = 2 * audio_rate;

// Frames the speaker had played once the cleaned frame `frame` was taken.
std::uint64_t played_when(const overheard_data &o, std::uint64_t frame)
{
    const auto at = std::lower_bound(o.played_at.begin(), o.played_at.end(), frame,
                                     [](const std::pair<std::uint64_t, std::uint64_t> &look,
                                        std::uint64_t f) { return look.first < f; });
    if (at == o.played_at.end())
        return o.played_at.empty() ? 0 : o.played_at.back().second;
    return at->second;
}

// What the service's words are, judged against the answer's near where it played as their
// sound came.
echo_words_verdict_data judge_words(const live_answer_data &live,
                                    const dg_live_overheard_words_data &words)
{
    const std::uint64_t from = played_when(live.overheard, words.first_frame);
    const std::uint64_t to = played_when(live.overheard, words.end_frame);
    std::string answer;
    for (const auto &piece : live.queue.pieces) {
        if (!answer.empty())
            answer += ' ';
        answer += piece->text;
    }
    const std::size_t first_word = echo_words_count(
        live_answer_heard(live, from > echo_slack_frames ? from - echo_slack_frames : 0));
    const std::size_t end_word = echo_words_count(live_answer_heard(live, to + echo_slack_frames));
    return echo_words_judge(words.transcript, answer, first_word, end_word);
}

} // namespace

// Keeps the last seconds of what was taken of the overheard sound, and where the speaker was.
void overheard_keep(live_answer_data &live)
{
    overheard_data &o = live.overheard;
    o.sound.insert(o.sound.end(), live.cleaned.begin(), live.cleaned.end());
    o.taken += live.cleaned.size();
    if (o.sound.size() > 2 * overheard_kept_samples) {
        const std::size_t gone = o.sound.size() - overheard_kept_samples;
        o.sound.erase(o.sound.begin(), o.sound.begin() + static_cast<std::ptrdiff_t>(gone));
        o.sound_from += gone;
    }
    o.played_at.emplace_back(o.taken / echo_frame_samples, audio_engine_played(live.engine));
    if (o.played_at.size() > 2 * played_at_kept)
        o.played_at.erase(o.played_at.begin(),
                          o.played_at.begin() + static_cast<std::ptrdiff_t>(played_at_kept));
}

// Judges the words the service transcribed of the overheard sound: the answer's own are let
// be; others are the user's, for whom the answer stops as for a barge-in.
void overheard_judge(live_answer_data &live)
{
    overheard_data &o = live.overheard;
    for (const auto &words : dg_live_overheard_take(*live.overheard_by)) {
        if (o.user_from)
            return;
        const echo_words_verdict_data verdict = judge_words(live, words);
        // Words still being heard may yet be revised: one odd word among them is not enough.
        const bool odd_enough = words.is_final || verdict.heard - verdict.matched >= 2;
        if (verdict.echo || !odd_enough) {
            if (words.is_final && verdict.heard > 0 && verdict.echo)
                account_verbose(msg::barge_in_words_echo, terminal_text(words.transcript).c_str());
            continue;
        }
        account_verbose(msg::barge_in_words_user, terminal_text(words.transcript).c_str());
        // The user began after the answer's words that came first, or where the service heard
        // speech begin since.
        const std::uint64_t span = words.end_frame - std::min(words.end_frame, words.first_frame);
        std::uint64_t from = words.first_frame + span * verdict.echo_before / verdict.heard;
        if (o.speech_onset && *o.speech_onset > from && *o.speech_onset <= words.end_frame)
            from = *o.speech_onset;
        o.user_from = from;
        audio_engine_user_spoke(live.engine);
    }
}

// The question of a user the service heard over the answer: the cleaned sound from just before
// their words on, then what the microphone heard after it.
std::vector<std::int16_t> overheard_question(const live_answer_data &live,
                                             audio_engine_result_data &heard)
{
    const overheard_data &o = live.overheard;
    std::vector<std::int16_t> question;
    const std::uint64_t onset = o.user_from.value_or(o.taken / echo_frame_samples);
    const std::uint64_t first = std::max<std::uint64_t>(
        (onset > barge_in_preroll_frames ? onset - barge_in_preroll_frames : 0) *
            echo_frame_samples,
        o.sound_from);
    if (!heard.cleaned_lost && !o.lost && first <= o.taken) {
        question.assign(o.sound.begin() + static_cast<std::ptrdiff_t>(first - o.sound_from),
                        o.sound.end());
        question.insert(question.end(), heard.cleaned.begin(), heard.cleaned.end());
    }
    question.insert(question.end(), heard.words.begin(), heard.words.end());
    return question;
}
