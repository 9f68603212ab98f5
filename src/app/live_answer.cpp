// The answer spoken while it is written. One loop runs every transfer of the answer on curl's
// multi interface (the event stream, the speak requests) and feeds the playback device what
// it can take between them, so nothing waits on anything else and there is one place that
// cancels. Listened over, the answer's sound goes through the audio thread instead, which
// drives both devices; its news wakes the loop as the transfers do.
#include "app/live_answer.hpp"
#include "app/languages.hpp"
#include "app/live_answer_loop.hpp"
#include "app/local_speech.hpp"
#include "app/overheard_words.hpp"
#include "app/plan.hpp"
#include "console/account.hpp"
#include "net/curl_handles.hpp"
#include "net/session.hpp"
#include "runtime/signals.hpp"
#include "text/utf8.hpp"

#include "audio/audio_engine.hpp"
#include "audio/capture.hpp"
#include "audio/playback.hpp"
#include "audio/playback_feed.hpp"
#include "console/messages.hpp"
#include "runtime/handles.hpp"
#include "services/answer_stream.hpp"
#include "services/deepgram_flux.hpp"
#include "services/deepgram_live.hpp"
#include "services/speech_queue.hpp"
#include "text/sentences.hpp"

#include <poll.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

constexpr std::size_t pieces_ahead = 2; // requested beyond the one playing
constexpr int feed_interval_ms = 10;    // while audio waits for room on the device
constexpr int idle_interval_ms = 100;   // otherwise: how soon an interrupt is seen

// A piece to speak, in the queue and the feed alike. May throw std::bad_alloc.
void add_piece(live_answer_data &live, std::string text)
{
    playback_feed_add(live.feed);
    try {
        speech_queue_add(live.queue, std::move(text));
    } catch (const std::bad_alloc &) {
        playback_feed_drop_from(live.feed, live.feed.pieces.size() - 1);
        throw;
    }
    ++live.out->pieces;
}

// The stream's text, cut into the sentences that are complete, each then a piece to speak.
bool take_text(void *context, std::string_view text, sse_messages_kind kind) noexcept
{
    auto &live = *static_cast<live_answer_data *>(context);
    if (kind == sse_messages_kind::text && !live.out->first_token_at)
        live.out->first_token_at = clock_type::now();
    try {
        for (auto &piece : sentences_take(live.splitter, text, kind != sse_messages_kind::text))
            add_piece(live, std::move(piece));
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

bool speaking_began(void *context) noexcept
{
    return speech_queue_began(static_cast<live_answer_data *>(context)->queue);
}

bool take_piece_audio(void *context, std::size_t index, const char *bytes,
                      std::size_t size) noexcept
{
    auto &live = *static_cast<live_answer_data *>(context);
    if (index == 0 && !live.out->first_audio_byte_at)
        live.out->first_audio_byte_at = clock_type::now();
    return playback_feed_take(live.feed, index, bytes, size);
}

void piece_began(void *context, std::size_t index)
{
    auto &live = *static_cast<live_answer_data *>(context);
    if (index == 0 && live.hooks.on_speaking)
        live.hooks.on_speaking(live.hooks.context);
    if (!live.out->spoken.empty())
        live.out->spoken += ' ';
    live.out->spoken += live.queue.pieces[index]->text;
}

// Whether a signal stopped the answer (a barge-in stops it too, but is no interrupt).
bool interrupted(const live_answer_data &live)
{
    return live.cancel->signal_number() != 0;
}

// Shows what went wrong (kept aside with the rest of standard error while the answer is held)
// and keeps it as the answer's reason.
void tell(live_answer_data &live, failure &what)
{
    if (!failed(what))
        return;
    account_failure(what);
    failure_append(live.out->told, std::move(what));
    what = {};
}

bool begin_answer(live_answer_data &live)
{
    live.splitter = {};
    live.out->first_token_at.reset();
    const bool begun = answer_stream_begin(live.stream);
    tell(live, live.stream.why);
    return begun;
}

// Drops the pieces from `first` on, and the rest of the answer with them.
void drop_pieces_from(live_answer_data &live, std::size_t first)
{
    speech_queue_drop_from(live.queue, first);
    playback_feed_drop_from(live.feed, first);
    live.failed = true;
    answer_stream_stop(live.stream);
}

// Ends the answer with the pieces already handed to the speech service: those not yet
// requested are dropped.
void stop_after_requested(live_answer_data &live)
{
    drop_pieces_from(live, speech_queue_requested_end(live.queue, live.feed.playing));
}

} // namespace

// Removes every transfer from the multi handle, so each handle can be cleaned up.
void live_answer_stop_all(live_answer_data &live)
{
    const bool failed = live.failed;
    drop_pieces_from(live, 0);
    live.failed = failed;
}

namespace {

// Speaks piece `index` with the local voice (told once an answer, when `service_failed` says
// why the speech service could not), its audio given to the feed whole; false after saying why.
bool speak_locally(live_answer_data &live, std::size_t index, const failure *service_failed)
{
    live.queue.pieces[index]->state = speech_piece_state::done;
    failure why;
    std::string audio;
    const bool spoken = local_speech_piece(live.queue.pieces[index]->text, live.local_language,
                                           service_failed, audio, why);
    if (!spoken || !playback_feed_take(live.feed, index, audio.data(), audio.size())) {
        if (spoken)
            failure_say(why, failure_stream::error, msg::local_voice_failed, "out of memory");
        tell(live, why);
        return false;
    }
    playback_feed_complete(live.feed, index);
    live.out->local_voice = true;
    if (service_failed != nullptr && !live.told_local)
        live.out->local_voice_reason = local_speech_tell(live.told_local, *service_failed);
    return true;
}

} // namespace

// Starts what is due: the answer stream (again, after a retry delay) and the speak requests
// of the pieces close enough to the one playing.
void live_answer_start_due(live_answer_data &live, clock_type::time_point now)
{
    const auto retry_at = answer_stream_retry_at(live.stream);
    if (retry_at && now >= *retry_at && !begin_answer(live))
        stop_after_requested(live);
    if (live.failed)
        return;
    const std::size_t count = live.held ? 1 : pieces_ahead + 1;
    for (std::size_t i = live.feed.playing;
         live.local_voice && i < live.queue.pieces.size() && i < live.feed.playing + count; ++i)
        if (live.queue.pieces[i]->state == speech_piece_state::waiting &&
            !speak_locally(live, i, nullptr))
            drop_pieces_from(live, i);
    if (live.local_voice)
        return;
    if (const auto broken = speech_queue_start_due(live.queue, live.feed.playing, count, now)) {
        tell(live, live.queue.why);
        drop_pieces_from(live, *broken);
    }
}

namespace {

void answer_ended(live_answer_data &live, CURLcode code)
{
    const answer_stream_outcome outcome = answer_stream_ended(live.stream, code);
    tell(live, live.stream.why);
    switch (outcome) {
    case answer_stream_outcome::asked_again:
        // None of its pieces was asked for (or it would not be asked again): they come again.
        speech_queue_drop_from(live.queue, 0);
        playback_feed_drop_from(live.feed, 0);
        live.out->pieces = 0;
        return;
    case answer_stream_outcome::cut_short:
        stop_after_requested(live);
        return;
    case answer_stream_outcome::failed:
        live.failed = true;
        return;
    case answer_stream_outcome::complete:
        break;
    }
    live.out->answer = live.stream.text;
    if (live.held)
        live.answer_line_due = true;
    else
        std::printf(msg::answer_line, terminal_text(live.stream.text).c_str());
}

} // namespace

void live_answer_take_finished(live_answer_data &live)
{
    int left = 0;
    while (CURLMsg *message = curl_multi_info_read(live.multi.get(), &left)) {
        if (message->msg != CURLMSG_DONE)
            continue;
        CURL *easy = message->easy_handle;
        const CURLcode code = message->data.result;
        curl_multi_remove_handle(live.multi.get(), easy);
        if (answer_stream_owns(live.stream, easy)) {
            answer_ended(live, code);
            continue;
        }
        const speech_piece_end_data end = speech_queue_ended(live.queue, easy, code);
        // A piece the service could not be had for, none of its audio come, is spoken here
        // instead, and the next pieces try the service again.
        if (end.outcome == speech_piece_outcome::failed &&
            live.queue.pieces[end.index]->unavailable &&
            live.feed.pieces[end.index].bytes_received == 0 && !interrupted(live)) {
            const failure service_failed = std::exchange(live.queue.why, {});
            if (!speak_locally(live, end.index, &service_failed))
                drop_pieces_from(live, end.index);
            continue;
        }
        tell(live, live.queue.why);
        if (end.outcome == speech_piece_outcome::spoken)
            playback_feed_complete(live.feed, end.index);
        else if (end.outcome == speech_piece_outcome::failed)
            drop_pieces_from(live, end.index); // the pieces after it go too
    }
}

namespace {

bool feed_device(live_answer_data &live)
{
    failure why;
    const bool fed = playback_feed_give(live.feed, live.stream.over, why);
    account_failure(why);
    return fed;
}

} // namespace

std::string live_answer_heard(const live_answer_data &live, std::uint64_t played)
{
    const playback_feed_heard_data heard = playback_feed_heard(live.feed, played);
    std::string text;
    const auto add = [&text](const std::string &part) {
        if (part.empty())
            return;
        if (!text.empty())
            text += ' ';
        text += part;
    };
    for (std::size_t i = 0; i < heard.whole; ++i)
        add(live.queue.pieces[i]->text);
    if (heard.cut)
        add(sentences_words_up_to(live.queue.pieces[heard.whole]->text, heard.share));
    return text;
}

namespace {

// The user spoke over the answer and the audio thread silenced it, `played` frames in: the
// answer and every speak transfer stop too.
void stop_for_barge_in(live_answer_data &live, std::uint64_t played)
{
    live.out->spoken = live_answer_heard(live, played);
    live.out->barged_in = true;
    live.cancel->cancel(cancel_reason::barge_in);
    live_answer_stop_all(live);
}

bool transfers_left(const live_answer_data &live)
{
    return answer_stream_pending(live.stream) || speech_queue_pending(live.queue);
}

int poll_timeout_ms(const live_answer_data &live, clock_type::time_point now)
{
    if (playback_feed_waiting(live.feed))
        return feed_interval_ms;
    auto until = now + std::chrono::milliseconds(idle_interval_ms);
    for (const auto &due : {answer_stream_retry_at(live.stream), speech_queue_retry_at(live.queue)})
        if (due)
            until = std::min(until, *due);
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
    return static_cast<int>(std::clamp<long long>(wait, 0, idle_interval_ms));
}

} // namespace

// Sets up the loop and starts the answer stream; false after saying why not.
bool live_answer_start(live_answer_data &live, std::string_view question,
                       const settings_data &settings, curl_session_data &session,
                       const ai_conversation_data *conversation, const cancel_scope &turn,
                       streamed_answer_data &out)
{
    out = {};
    live.out = &out;
    live.cancel.emplace(&turn);
    live.multi.reset(curl_multi_init());
    if (!live.multi) {
        failure why;
        failure_say(why, failure_stream::error, msg::curl_failed,
                    curl_easy_strerror(CURLE_FAILED_INIT));
        tell(live, why);
        return false;
    }
    live.answer_options = plan_answer(settings);
    live.speak_options = plan_speak(settings);
    live.local_voice = settings.local_voice;
    live.local_language = languages_local_language(settings);
    live.queue.options = &live.speak_options;
    live.queue.session = &session;
    live.queue.multi = live.multi.get();
    live.queue.cancel = &*live.cancel;
    live.feed.player.cancel = &*live.cancel;
    live.queue.hooks = {take_piece_audio, &live};
    live.feed.device = settings.playback_device;
    live.feed.hooks = {piece_began, &live};
    if (!answer_stream_prepare(live.stream, question, live.answer_options, session, conversation,
                               live.multi.get(), {take_text, speaking_began, &live},
                               &*live.cancel)) {
        tell(live, live.stream.why);
        return false;
    }
    std::fflush(stdout);
    return begin_answer(live);
}

namespace {

// The turn-taking model overhears on a socket of its own; the others on the question's.
std::optional<std::uint64_t> overhear(dg_live_data &by, const std::vector<std::int16_t> &sound)
{
    return by.flux ? dg_flux_overhear(by, sound.data(), sound.size())
                   : dg_live_overhear(by, sound.data(), sound.size());
}

void overhear_end(dg_live_data &by)
{
    if (by.flux)
        dg_flux_overhear_end(by);
    else
        dg_live_overhear_end(by);
}

// Passes what the audio thread cleaned to the speech service, and the service's word on an
// onset back to the thread's detector; judges the words it heard.
void pass_overheard(live_answer_data &live)
{
    if (live.overheard_by == nullptr)
        return;
    live.cleaned.clear();
    const bool whole = audio_engine_take_cleaned(live.engine, live.cleaned);
    try {
        if (!live.overheard.lost)
            overheard_keep(live);
    } catch (const std::bad_alloc &) {
        live.overheard.lost = true; // its words go unjudged
    }
    if (const auto onset = overhear(*live.overheard_by, live.cleaned)) {
        account_verbose(msg::barge_in_service_heard, static_cast<double>(*onset) / 100);
        audio_engine_speech_heard(live.engine, *onset);
        live.overheard.speech_onset = *onset;
    }
    if (!live.overheard.lost) {
        try {
            overheard_judge(live);
        } catch (const std::bad_alloc &) {
            live.overheard.lost = true;
        }
    }
    // After a gap the service would place what follows wrongly; a failed socket is not
    // waited on again.
    if (!whole || live.overheard_by->failed) {
        overhear_end(*live.overheard_by);
        live.overheard_by = nullptr;
    }
}

// One turn of the loop: the transfers move, the device is fed, finished transfers are taken,
// what is due starts, the device is fed again, and the audio thread's news is taken. False once
// the answer has ended, for whatever reason.
bool live_answer_step(live_answer_data &live)
{
    int running = 0;
    curl_multi_perform(live.multi.get(), &running);
    live.device_ok = feed_device(live);
    if (!live.device_ok)
        return false;
    live_answer_take_finished(live);
    live_answer_start_due(live, clock_type::now());
    live.device_ok = feed_device(live);
    if (!live.device_ok)
        return false;
    if (live.listening) {
        const unsigned events = audio_engine_take_events(live.engine);
        live.barged_in = (events & audio_engine_barge_in) != 0;
        live.device_ok = (events & audio_engine_failed) == 0;
        live.drained = live.drained || (events & audio_engine_drained) != 0;
        if (live.barged_in || !live.device_ok)
            return false;
        pass_overheard(live);
    }
    return transfers_left(live) || playback_feed_waiting(live.feed) ||
           (live.listening && live.feed.opened &&
            !playback_feed_played_out(live.feed, live.drained, clock_type::now()));
}

// Waits for the transfers, the audio thread or the speech service to have news, or for the
// next thing due.
void live_answer_wait(live_answer_data &live)
{
    std::fflush(stdout);
    curl_waitfd news[2] = {{audio_engine_fd(live.engine), CURL_WAIT_POLLIN, 0},
                           {live.overheard_by != nullptr ? live.overheard_by->socket.event_fd : -1,
                            CURL_WAIT_POLLIN, 0}};
    const unsigned watched = !live.listening ? 0u : live.overheard_by != nullptr ? 2u : 1u;
    curl_multi_poll(live.multi.get(), watched > 0 ? news : nullptr, watched,
                    poll_timeout_ms(live, clock_type::now()), nullptr);
}

// Stops the audio thread, taking what it heard; whether it played out all it was given.
bool stop_listening(live_answer_data &live)
{
    streamed_answer_data &out = *live.out;
    // Stopped by a barge-in, Ctrl-C or a failure, the sound goes at once; else it has
    // played out, or what is left is drained below.
    audio_engine_result_data heard =
        audio_engine_stop(live.engine, live.barged_in || !live.device_ok || interrupted(live));
    out.interrupting =
        heard.heard_elsewhere ? overheard_question(live, heard) : std::move(heard.words);
    out.listening_work_s = heard.work_s;
    out.listened_s = heard.wall_s;
    out.room_delay_ms = heard.room_delay_ms;
    out.echo_coupling_db = heard.echo_coupling_db;
    out.echo_cancellation_db = heard.echo_cancellation_db;
    live.feed.player.first_sample_at = heard.first_sample_at;
    if (live.overheard_by != nullptr) {
        // What it kept up to any loss is whole.
        overhear(*live.overheard_by, heard.cleaned);
        overhear_end(*live.overheard_by);
        live.overheard_by = nullptr;
    }
    if (heard.speaker_status < 0 && !live.barged_in)
        std::printf(msg::write_failed, snd_strerror(heard.speaker_status));
    if (live.barged_in)
        stop_for_barge_in(live, heard.played_at_stop);
    return heard.drained;
}

// Ends the answer once the loop has: every transfer stopped, the sound played out or cut.
// True once the whole answer has played.
bool live_answer_finish(live_answer_data &live)
{
    streamed_answer_data &out = *live.out;
    const bool drained = live.listening && stop_listening(live);
    live_answer_stop_all(live);
    if (out.barged_in)
        return false;
    out.first_sample_at = live.feed.player.first_sample_at;
    if (interrupted(live)) {
        playback_feed_silence(live.feed);
        return false;
    }
    int status = live.device_ok ? 0 : -1;
    if (live.device_ok && live.feed.opened) {
        account_note(msg::going_to_play, static_cast<int>(live.feed.player.frames_written * 2));
        failure why;
        status = playback_feed_finish(live.feed, drained, why);
        account_failure(why);
        out.first_sample_at = live.feed.player.first_sample_at;
    } else if (live.device_ok && out.answer && out.pieces == 0) {
        // An empty answer still opens, configures and closes the device.
        failure why;
        status = audio_play(nullptr, 0, live.feed.device, &*live.cancel, why);
        account_failure(why);
    }
    out.playback_failed = status != 0 && !interrupted(live);
    return status == 0 && !live.failed && out.answer.has_value();
}

} // namespace

// Runs the answer to its end, playing it.
bool live_answer_play(std::unique_ptr<live_answer_data> live)
{
    while (!live->cancel->cancelled() && live_answer_step(*live))
        live_answer_wait(*live);
    return live_answer_finish(*live);
}

// What playing needs beyond the answer: whom to tell when it speaks, and the microphone to
// listen on while it does.
void live_answer_prepare_playing(live_answer_data &live, const streamed_answer_hooks_data &hooks,
                                 snd_pcm_t *listen_on)
{
    live.hooks = hooks;
    const bool overheard = hooks.overheard_by != nullptr &&
                           (hooks.overheard_by->flux ? dg_flux_overhear_begin(*hooks.overheard_by)
                                                     : dg_live_overhear_begin(*hooks.overheard_by));
    live.listening = listen_on != nullptr && audio_engine_start(live.engine, listen_on, overheard);
    if (live.listening)
        live.feed.engine = &live.engine;
    if (live.listening && overheard)
        live.overheard_by = hooks.overheard_by;
    else if (overheard)
        overhear_end(*hooks.overheard_by); // nothing was heard: nothing to end
}

bool streamed_answer_speak(std::string_view question, const settings_data &settings,
                           curl_session_data &session, const ai_conversation_data *conversation,
                           const cancel_scope &turn, streamed_answer_data &out,
                           const streamed_answer_hooks_data &hooks, snd_pcm_t *listen_on)
{
    auto live = std::make_unique<live_answer_data>();
    if (!live_answer_start(*live, question, settings, session, conversation, turn, out))
        return false;
    live_answer_prepare_playing(*live, hooks, listen_on);
    return live_answer_play(std::move(live));
}
