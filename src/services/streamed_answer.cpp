// The answer spoken while it is written. One loop runs every transfer of the answer on curl's
// multi interface (the event stream, the speak requests) and feeds the playback device what
// it can take between them, so nothing waits on anything else and there is one place that
// cancels. Listened over, the answer's sound goes through the audio thread instead, which
// drives both devices; its news wakes the loop as the transfers do.
#include "services/streamed_answer.hpp"

#include "audio/audio_engine.hpp"
#include "audio/pcm_handles.hpp"
#include "audio/playback.hpp"
#include "audio/wav.hpp"
#include "console/account.hpp"
#include "console/messages.hpp"
#include "net/curl_handles.hpp"
#include "net/exchange.hpp"
#include "net/http_reply.hpp"
#include "net/transfer.hpp"
#include "runtime/handles.hpp"
#include "runtime/signals.hpp"
#include "services/deepgram_live.hpp"
#include "services/deepgram_speak.hpp"
#include "text/sentences.hpp"
#include "text/sse.hpp"
#include "text/utf8.hpp"

#include <poll.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

constexpr std::size_t pieces_ahead = 2;    // requested beyond the one playing
constexpr std::size_t speak_transfers = 2; // at once: never more connections to the speech host
constexpr int feed_interval_ms = 10;       // while audio waits for room on the device
constexpr int idle_interval_ms = 100;      // otherwise: how soon an interrupt is seen
constexpr long overloaded_status = 529;    // what an error event counts as for the retry policy
constexpr std::uint64_t start_cushion_frames = 9600; // 200 ms queued before the device starts
// Once all is given to the audio thread, what is left plays out within this (its queue and the
// device's buffer hold less), or the device is taken to be stuck.
constexpr auto longest_play_out = std::chrono::seconds(4);

struct answer_loop_data;

enum class piece_state { waiting, running, retry_wait, done };

// One sentence to speak, its speak exchange and its audio on the way to the device.
struct piece_data {
    answer_loop_data *loop = nullptr;
    std::size_t index = 0;
    std::string text;
    dg_speak_request_data request;
    bool prepared = false;
    curl_stream_data sink;
    curl_response_data response;
    curl_transfer_data transfer;
    int attempt = 0;
    piece_state state = piece_state::waiting;
    clock_type::time_point retry_at;
    wav_stream_data wav;
    std::string audio;                // received and not yet written to the device
    std::size_t audio_at = 0;         // bytes of `audio` written
    bool began = false;               // some of it reached the device
    std::uint64_t first_frame = 0;    // where it begins among the frames written to the device
    std::uint64_t frames_written = 0; // of it, to the device
    std::uint64_t bytes_received = 0; // of its audio, from the speech service
    bool out_of_memory = false;
};

// Everything the answer's loop owns.
struct answer_loop_data {
    const settings_data *settings = nullptr;
    curl_session_data *session = nullptr;
    streamed_answer_data *out = nullptr;
    curl_multi_ptr multi;

    // The answer stream.
    ai_request_data request;
    curl_stream_data sink;
    curl_response_data response;
    curl_transfer_data transfer;
    int attempt = 0;
    bool answer_running = false;
    bool answer_over = false; // the stream has ended, whatever its outcome
    std::optional<clock_type::time_point> answer_retry_at;
    bool first_chunk = true;
    bool json_reply = false; // from a gateway that does not stream: the whole reply
    std::string json_body;
    sse_messages_data reader;
    std::vector<sse_messages_event_data> events;
    std::string text;
    sentences_data splitter;
    bool complete = false; // message_stop seen, or the whole reply read
    std::optional<sse_messages_event_data> error;
    sse_status stream_status = sse_status::ok;
    bool out_of_memory = false;

    // The pieces, in order; those from a failed one on are dropped.
    std::vector<std::unique_ptr<piece_data>> pieces;
    std::size_t playing = 0; // the first piece not yet wholly given to the device
    bool failed = false;     // the answer stops after what was given to the device

    audio_player_data player;
    bool opened = false;
    streamed_answer_hooks_data hooks;

    // Listening while it plays: the audio thread drives both devices.
    audio_engine_data engine;
    bool listening = false;
    bool drained = false;                              // the thread played out all it was given
    std::optional<clock_type::time_point> play_out_by; // everything given; the device drains
    dg_live_data *overheard_by = nullptr; // the speech service hears what the thread cleans
    std::vector<std::int16_t> cleaned;    // taken from the thread, on its way to the service

    // Asked before the question was known to have ended: nothing plays or prints until
    // released, and only the first piece is spoken ahead.
    bool held = false;
    bool answer_line_due = false;
};

bool is_json(const char *content_type)
{
    return ::strncasecmp(content_type, "application/json", 16) == 0;
}

void add_pieces(answer_loop_data &loop, std::vector<std::string> texts)
{
    for (auto &text : texts) {
        auto piece = std::make_unique<piece_data>();
        piece->loop = &loop;
        piece->index = loop.pieces.size();
        piece->text = std::move(text);
        loop.pieces.push_back(std::move(piece));
        ++loop.out->pieces;
    }
}

// Whether a piece has been handed to the speech service: from then on the answer is being
// spoken, and asking for it again would speak it twice.
bool speaking_began(const answer_loop_data &loop)
{
    return std::any_of(loop.pieces.begin(), loop.pieces.end(),
                       [](const auto &piece) { return piece->prepared; });
}

// Takes what one event of the stream says; may throw std::bad_alloc.
void take_event(answer_loop_data &loop, const sse_messages_event_data &event)
{
    switch (event.kind) {
    case sse_messages_kind::text:
        if (!loop.out->first_token_at)
            loop.out->first_token_at = clock_type::now();
        loop.text += event.text;
        add_pieces(loop, sentences_take(loop.splitter, loop.text, false));
        return;
    case sse_messages_kind::text_end:
        // The block's last sentence needs no word after it to be complete.
        add_pieces(loop, sentences_take(loop.splitter, loop.text, true));
        return;
    case sse_messages_kind::stop:
        loop.complete = true;
        add_pieces(loop, sentences_take(loop.splitter, loop.text, true));
        return;
    case sse_messages_kind::error:
        loop.error = event;
        return;
    }
}

bool take_answer_chunk(void *context, const char *bytes, std::size_t size) noexcept
{
    auto &loop = *static_cast<answer_loop_data *>(context);
    try {
        if (loop.first_chunk) {
            loop.first_chunk = false;
            loop.json_reply = is_json(loop.response.content_type);
        }
        if (loop.json_reply) {
            loop.json_body.append(bytes, size);
            return true;
        }
        loop.events.clear();
        loop.stream_status = sse_messages_feed(loop.reader, bytes, size, loop.events);
        for (const auto &event : loop.events) {
            if (!loop.complete && !loop.error)
                take_event(loop, event);
        }
    } catch (const std::bad_alloc &) {
        loop.out_of_memory = true;
        return false;
    }
    if (loop.stream_status != sse_status::ok)
        return false;
    if (loop.error) {
        // Nothing of the answer is spoken yet: it may be asked for again.
        if (!speaking_began(loop))
            loop.transfer.refusal_status = overloaded_status;
        return false;
    }
    return true;
}

bool take_piece_audio(void *context, const char *bytes, std::size_t size) noexcept
{
    auto &piece = *static_cast<piece_data *>(context);
    if (piece.index == 0 && !piece.loop->out->first_audio_byte_at)
        piece.loop->out->first_audio_byte_at = clock_type::now();
    const wav_stream_output_data samples = wav_stream_feed(piece.wav, bytes, size);
    try {
        // What was written is let go once it is most of what is held.
        if (piece.audio_at > 0 && piece.audio_at >= piece.audio.size() / 2) {
            piece.audio.erase(0, piece.audio_at);
            piece.audio_at = 0;
        }
        piece.audio.append(samples.held, samples.held_size);
        piece.audio.append(samples.bytes, samples.size);
        piece.bytes_received += samples.held_size + samples.size;
    } catch (const std::bad_alloc &) {
        piece.out_of_memory = true;
        return false;
    }
    return true;
}

// Puts the answer stream back to its start, for another attempt.
void restart_answer(answer_loop_data &loop)
{
    loop.first_chunk = true;
    loop.json_reply = false;
    loop.json_body.clear();
    loop.reader = {};
    loop.text.clear();
    loop.splitter = {};
    loop.complete = false;
    loop.error.reset();
    loop.stream_status = sse_status::ok;
    loop.out->first_token_at.reset();
}

bool begin_answer(answer_loop_data &loop)
{
    restart_answer(loop);
    if (!curl_transfer_begin(loop.transfer, loop.request.exchange, loop.response, loop.attempt,
                             *loop.settings, *loop.session))
        return false;
    curl_easy_setopt(loop.transfer.curl.get(), CURLOPT_PRIVATE, static_cast<void *>(nullptr));
    if (curl_multi_add_handle(loop.multi.get(), loop.transfer.curl.get()) != CURLM_OK) {
        std::fprintf(stderr, msg::curl_failed, curl_easy_strerror(CURLE_FAILED_INIT));
        return false;
    }
    loop.answer_running = true;
    loop.answer_retry_at.reset();
    return true;
}

bool begin_piece(answer_loop_data &loop, piece_data &piece)
{
    if (!piece.prepared) {
        piece.sink = {take_piece_audio, &piece};
        if (!dg_speak_prepare(piece.request, piece.text, *loop.settings, *loop.session,
                              &piece.sink))
            return false;
        piece.prepared = true;
    }
    piece.wav = {};
    piece.audio.clear();
    piece.audio_at = 0;
    piece.bytes_received = 0;
    if (!curl_transfer_begin(piece.transfer, piece.request.exchange, piece.response, piece.attempt,
                             *loop.settings, *loop.session))
        return false;
    curl_easy_setopt(piece.transfer.curl.get(), CURLOPT_PRIVATE, static_cast<void *>(&piece));
    if (curl_multi_add_handle(loop.multi.get(), piece.transfer.curl.get()) != CURLM_OK) {
        std::fprintf(stderr, msg::curl_failed, curl_easy_strerror(CURLE_FAILED_INIT));
        return false;
    }
    piece.state = piece_state::running;
    return true;
}

void stop_answer_stream(answer_loop_data &loop)
{
    if (loop.answer_running)
        curl_multi_remove_handle(loop.multi.get(), loop.transfer.curl.get());
    loop.answer_running = false;
    loop.answer_over = true;
}

// Drops the pieces from `first` on, and the rest of the answer with them.
void drop_pieces_from(answer_loop_data &loop, std::size_t first)
{
    for (std::size_t i = first; i < loop.pieces.size(); ++i) {
        if (loop.pieces[i]->state == piece_state::running)
            curl_multi_remove_handle(loop.multi.get(), loop.pieces[i]->transfer.curl.get());
    }
    loop.pieces.resize(std::min(first, loop.pieces.size()));
    loop.failed = true;
    stop_answer_stream(loop);
}

// Ends the answer with the pieces already handed to the speech service: those not yet
// requested are dropped.
void stop_after_requested(answer_loop_data &loop)
{
    std::size_t first = loop.playing;
    while (first < loop.pieces.size() && loop.pieces[first]->state != piece_state::waiting &&
           loop.pieces[first]->state != piece_state::retry_wait)
        ++first;
    drop_pieces_from(loop, first);
}

// Removes every transfer from the multi handle, so each handle can be cleaned up.
void stop_everything(answer_loop_data &loop)
{
    const bool failed = loop.failed;
    drop_pieces_from(loop, 0);
    loop.failed = failed;
}

std::size_t speak_transfers_running(const answer_loop_data &loop)
{
    return static_cast<std::size_t>(
        std::count_if(loop.pieces.begin(), loop.pieces.end(),
                      [](const auto &piece) { return piece->state == piece_state::running; }));
}

// Starts what is due: the answer stream (again, after a retry delay) and the speak requests
// of the pieces close enough to the one playing.
void start_due(answer_loop_data &loop, clock_type::time_point now)
{
    if (!loop.answer_running && !loop.answer_over && loop.answer_retry_at &&
        now >= *loop.answer_retry_at && !begin_answer(loop))
        stop_after_requested(loop);
    const std::size_t last =
        std::min(loop.pieces.size(), loop.held ? std::size_t{1} : loop.playing + pieces_ahead + 1);
    for (std::size_t i = loop.playing; i < last && !loop.failed; ++i) {
        piece_data &piece = *loop.pieces[i];
        const bool due = piece.state == piece_state::waiting ||
                         (piece.state == piece_state::retry_wait && now >= piece.retry_at);
        if (!due || speak_transfers_running(loop) >= speak_transfers)
            continue;
        if (!begin_piece(loop, piece)) {
            drop_pieces_from(loop, i);
            return;
        }
    }
}

// Says why the answer stream ended without the whole answer.
void report_stream_failure(const answer_loop_data &loop)
{
    const char *service = msg::language_model_service;
    std::fflush(stdout);
    if (loop.error) {
        std::fprintf(stderr, msg::stream_error, service,
                     utils_terminal_text(loop.error->text.empty() ? loop.error->error_type
                                                                  : loop.error->text)
                         .c_str(),
                     utils_terminal_text(loop.error->error_type).c_str());
    } else if (loop.out_of_memory || loop.stream_status == sse_status::out_of_memory) {
        std::fprintf(stderr, msg::reply_out_of_memory, service);
    } else if (loop.stream_status == sse_status::too_large) {
        std::fprintf(stderr, msg::stream_event_too_large, service, sse_event_cap);
    } else {
        std::fprintf(stderr, msg::stream_ended_early, service);
    }
}

void answer_ended(answer_loop_data &loop, CURLcode code)
{
    loop.answer_running = false;
    // Asked again only while nothing of it has been spoken.
    loop.transfer.may_repeat = !speaking_began(loop);
    const curl_result_data result =
        curl_transfer_end(loop.transfer, code, *loop.settings, *loop.session);
    if (result.outcome == curl_outcome::retry) {
        // None of its pieces was asked for (or it would not be retried): they come again.
        loop.pieces.clear();
        loop.out->pieces = 0;
        ++loop.attempt;
        loop.answer_retry_at =
            clock_type::now() + std::chrono::duration_cast<clock_type::duration>(
                                    std::chrono::duration<double>(result.delay_s));
        return;
    }
    loop.answer_over = true;
    if (result.outcome == curl_outcome::failed) {
        // A transfer failure has been reported; what the stream said has not.
        if (!utils_interrupted() &&
            (loop.error || loop.out_of_memory || loop.stream_status != sse_status::ok))
            report_stream_failure(loop);
        stop_after_requested(loop);
        return;
    }
    if (!curl_check_status(result.status, msg::language_model_service, loop.response, true)) {
        loop.failed = true;
        return;
    }
    if (loop.json_reply || loop.first_chunk) {
        auto answer = ai_answer_of_reply(loop.json_body);
        if (!answer) {
            loop.failed = true;
            return;
        }
        try {
            loop.text = std::move(*answer);
            loop.complete = true;
            add_pieces(loop, sentences_take(loop.splitter, loop.text, true));
        } catch (const std::bad_alloc &) {
            std::fflush(stdout);
            std::fprintf(stderr, msg::reply_out_of_memory, msg::language_model_service);
            loop.failed = true;
            return;
        }
    }
    if (!loop.complete) {
        report_stream_failure(loop);
        stop_after_requested(loop);
        return;
    }
    loop.out->answer = loop.text;
    if (loop.held)
        loop.answer_line_due = true;
    else
        std::printf(msg::answer_line, utils_terminal_text(loop.text).c_str());
}

void piece_ended(answer_loop_data &loop, piece_data &piece, CURLcode code)
{
    const curl_result_data result =
        curl_transfer_end(piece.transfer, code, *loop.settings, *loop.session);
    if (result.outcome == curl_outcome::retry) {
        ++piece.attempt;
        piece.state = piece_state::retry_wait;
        piece.retry_at = clock_type::now() + std::chrono::duration_cast<clock_type::duration>(
                                                 std::chrono::duration<double>(result.delay_s));
        return;
    }
    bool spoken = result.outcome == curl_outcome::done;
    if (!spoken && piece.out_of_memory) {
        std::fflush(stdout);
        std::fprintf(stderr, msg::reply_out_of_memory, msg::speech_service);
    }
    if (spoken)
        spoken = dg_speak_conclude(result.status, piece.response, piece.response.streamed);
    if (!spoken) {
        // Handle gone from the multi already; the pieces after it go too.
        piece.state = piece_state::done;
        drop_pieces_from(loop, piece.index);
        return;
    }
    piece.state = piece_state::done;
}

void take_finished_transfers(answer_loop_data &loop)
{
    int left = 0;
    while (CURLMsg *message = curl_multi_info_read(loop.multi.get(), &left)) {
        if (message->msg != CURLMSG_DONE)
            continue;
        CURL *easy = message->easy_handle;
        const CURLcode code = message->data.result;
        void *owner = nullptr;
        curl_easy_getinfo(easy, CURLINFO_PRIVATE, &owner);
        curl_multi_remove_handle(loop.multi.get(), easy);
        if (owner == nullptr)
            answer_ended(loop, code);
        else
            piece_ended(loop, *static_cast<piece_data *>(owner), code);
    }
}

// Writes what the device takes now, or, while listening, what the audio thread's queue takes;
// returns the frames taken or a negative status.
std::int64_t give_to_device(answer_loop_data &loop, const char *bytes, std::uint64_t frames)
{
    if (!loop.listening)
        return audio_player_write_some(loop.player, bytes, frames);
    const std::uint64_t taken = audio_engine_queue(loop.engine, bytes, frames);
    loop.player.frames_written += taken;
    return static_cast<std::int64_t>(taken);
}

// Gives the device what it can take of the pieces' audio, in order; false when the device
// failed.
bool feed_device(answer_loop_data &loop)
{
    while (loop.playing < loop.pieces.size()) {
        piece_data &piece = *loop.pieces[loop.playing];
        const std::size_t frames = (piece.audio.size() - piece.audio_at) / 2;
        if (frames > 0) {
            if (!loop.opened) {
                loop.opened = true;
                if (audio_player_open(loop.player, loop.settings->playback_device) != 0)
                    return false;
                if (loop.listening)
                    audio_engine_attach_speaker(loop.engine, loop.player.pcm.get(),
                                                start_cushion_frames);
            }
            const std::int64_t written =
                give_to_device(loop, piece.audio.data() + piece.audio_at, frames);
            if (written < 0)
                return false;
            if (written > 0 && loop.playing == 0 && !piece.began && loop.hooks.on_speaking)
                loop.hooks.on_speaking(loop.hooks.context);
            if (written > 0 && !piece.began) {
                piece.began = true;
                piece.first_frame =
                    loop.player.frames_written - static_cast<std::uint64_t>(written);
                if (!loop.out->spoken.empty())
                    loop.out->spoken += ' ';
                loop.out->spoken += piece.text;
            }
            piece.frames_written += static_cast<std::uint64_t>(written);
            piece.audio_at += static_cast<std::size_t>(written) * 2;
            if (static_cast<std::size_t>(written) < frames)
                return true; // the device is full for now
        }
        if (piece.state != piece_state::done)
            break;      // more of it is on the way
        ++loop.playing; // a lone byte left at its end is half a sample: not played
    }
    // Nothing more to give for now. What the device holds plays without waiting for a full
    // buffer, so the first words come soon; but until all of the answer's audio is in, only
    // once it holds enough to ride out the network's unevenness, or it would run dry and
    // click (a short answer then starts with the drain).
    if (!loop.opened)
        return true;
    const bool all_in = loop.answer_over &&
                        std::all_of(loop.pieces.begin(), loop.pieces.end(),
                                    [](const auto &p) { return p->state == piece_state::done; });
    if (loop.listening) {
        // The audio thread starts the sound itself, on the same rule.
        if (all_in)
            audio_engine_all_queued(loop.engine);
        return true;
    }
    if (!all_in && audio_player_queued(loop.player) < start_cushion_frames)
        return true;
    return audio_player_start(loop.player) >= 0;
}

// The words of a text up to `share` of its length in speech, counted in words.
std::string words_up_to(const std::string &text, double share)
{
    std::vector<std::size_t> word_ends;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool space = std::isspace(static_cast<unsigned char>(text[i])) != 0;
        const bool next_space =
            i + 1 == text.size() || std::isspace(static_cast<unsigned char>(text[i + 1])) != 0;
        if (!space && next_space)
            word_ends.push_back(i + 1);
    }
    const auto keep = static_cast<std::size_t>(share * static_cast<double>(word_ends.size()));
    return keep == 0 ? std::string()
                     : text.substr(0, word_ends[std::min(keep, word_ends.size()) - 1]);
}

// What the user heard of the answer by `played` frames: the pieces played in full, then the
// words of the one cut, by the share of its audio that played.
std::string heard_of_answer(const answer_loop_data &loop, std::uint64_t played)
{
    std::string heard;
    for (const auto &piece : loop.pieces) {
        if (!piece->began || played <= piece->first_frame)
            break;
        const std::uint64_t total = std::max(piece->bytes_received / 2, piece->frames_written);
        const std::uint64_t in_piece = played - piece->first_frame;
        const bool whole = in_piece >= total && piece->state == piece_state::done;
        const std::string part =
            whole ? piece->text
                  : words_up_to(piece->text,
                                static_cast<double>(in_piece) /
                                    static_cast<double>(std::max<std::uint64_t>(total, 1)));
        if (!part.empty()) {
            if (!heard.empty())
                heard += ' ';
            heard += part;
        }
        if (!whole)
            break;
    }
    return heard;
}

// The user spoke over the answer and the audio thread silenced it, `played` frames in: the
// answer and every speak transfer stop too.
void stop_for_barge_in(answer_loop_data &loop, std::uint64_t played)
{
    loop.out->spoken = heard_of_answer(loop, played);
    loop.out->barged_in = true;
    stop_everything(loop);
}

// Whether the audio thread has played all but the last moment of what it was given:
// listening lasts as long as the sound.
bool played_out(answer_loop_data &loop, clock_type::time_point now)
{
    if (!loop.play_out_by)
        loop.play_out_by = now + longest_play_out;
    return loop.drained || now > *loop.play_out_by;
}

bool audio_waiting(const answer_loop_data &loop)
{
    return loop.playing < loop.pieces.size() &&
           loop.pieces[loop.playing]->audio.size() - loop.pieces[loop.playing]->audio_at >= 2;
}

bool transfers_left(const answer_loop_data &loop)
{
    if (loop.answer_running || (!loop.answer_over && loop.answer_retry_at))
        return true;
    return std::any_of(loop.pieces.begin(), loop.pieces.end(),
                       [](const auto &piece) { return piece->state != piece_state::done; });
}

int poll_timeout_ms(const answer_loop_data &loop, clock_type::time_point now)
{
    if (audio_waiting(loop))
        return feed_interval_ms;
    auto until = now + std::chrono::milliseconds(idle_interval_ms);
    if (!loop.answer_running && !loop.answer_over && loop.answer_retry_at)
        until = std::min(until, *loop.answer_retry_at);
    for (const auto &piece : loop.pieces) {
        if (piece->state == piece_state::retry_wait)
            until = std::min(until, piece->retry_at);
    }
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
    return static_cast<int>(std::clamp<long long>(wait, 0, idle_interval_ms));
}

} // namespace

namespace {

// Sets up the loop and starts the answer stream; false after saying why not.
bool start_answer(answer_loop_data &loop, std::string_view question, const settings_data &settings,
                  curl_session_data &session, const ai_conversation_data *conversation,
                  streamed_answer_data &out)
{
    out = {};
    loop.settings = &settings;
    loop.session = &session;
    loop.out = &out;
    loop.multi.reset(curl_multi_init());
    if (!loop.multi) {
        std::fprintf(stderr, msg::curl_failed, curl_easy_strerror(CURLE_FAILED_INIT));
        return false;
    }
    if (!ai_request_prepare(loop.request, question, settings, session, conversation, true))
        return false;
    loop.sink = {take_answer_chunk, &loop};
    loop.request.exchange.stream = &loop.sink;
    std::fflush(stdout);
    return begin_answer(loop);
}

// Passes what the audio thread cleaned to the speech service, and the service's word on an
// onset back to the thread's detector.
void pass_overheard(answer_loop_data &loop)
{
    if (loop.overheard_by == nullptr)
        return;
    loop.cleaned.clear();
    const bool whole = audio_engine_take_cleaned(loop.engine, loop.cleaned);
    if (const auto onset =
            dg_live_overhear(*loop.overheard_by, loop.cleaned.data(), loop.cleaned.size())) {
        utils_verbose(msg::barge_in_service_heard, static_cast<double>(*onset) / 100);
        audio_engine_speech_heard(loop.engine, *onset);
    }
    // After a gap the service would place what follows wrongly; a failed socket is not
    // waited on again.
    if (!whole || loop.overheard_by->failed) {
        dg_live_overhear_end(*loop.overheard_by);
        loop.overheard_by = nullptr;
    }
}

// Runs the answer to its end, playing it.
bool play_answer(std::unique_ptr<answer_loop_data> loop)
{
    const settings_data &settings = *loop->settings;
    streamed_answer_data &out = *loop->out;
    bool device_ok = true;
    bool barged_in = false;
    while (!utils_interrupted()) {
        int running = 0;
        curl_multi_perform(loop->multi.get(), &running);
        device_ok = feed_device(*loop);
        if (!device_ok)
            break;
        take_finished_transfers(*loop);
        start_due(*loop, clock_type::now());
        device_ok = feed_device(*loop);
        if (!device_ok)
            break;
        if (loop->listening) {
            const unsigned events = audio_engine_take_events(loop->engine);
            barged_in = (events & audio_engine_barge_in) != 0;
            device_ok = (events & audio_engine_failed) == 0;
            loop->drained = loop->drained || (events & audio_engine_drained) != 0;
            if (barged_in || !device_ok)
                break;
            pass_overheard(*loop);
        }
        if (!transfers_left(*loop) && !audio_waiting(*loop) &&
            (!loop->listening || !loop->opened || played_out(*loop, clock_type::now())))
            break;
        std::fflush(stdout);
        // The audio thread's news wakes the loop as the transfers do, and so does the speech
        // service's when it hears the cleaned sound.
        curl_waitfd news[2] = {
            {audio_engine_fd(loop->engine), CURL_WAIT_POLLIN, 0},
            {loop->overheard_by != nullptr ? loop->overheard_by->socket.event_fd : -1,
             CURL_WAIT_POLLIN, 0}};
        const unsigned watched = !loop->listening ? 0u : loop->overheard_by != nullptr ? 2u : 1u;
        curl_multi_poll(loop->multi.get(), watched > 0 ? news : nullptr, watched,
                        poll_timeout_ms(*loop, clock_type::now()), nullptr);
    }
    bool drained = false;
    if (loop->listening) {
        // Stopped by a barge-in, Ctrl-C or a failure, the sound goes at once; else it has
        // played out, or what is left is drained below.
        audio_engine_result_data heard =
            audio_engine_stop(loop->engine, barged_in || !device_ok || utils_interrupted());
        drained = heard.drained;
        out.interrupting = std::move(heard.words);
        out.listening_work_s = heard.work_s;
        out.listened_s = heard.wall_s;
        out.room_delay_ms = heard.room_delay_ms;
        loop->player.first_sample_at = heard.first_sample_at;
        if (loop->overheard_by != nullptr) {
            // What it kept up to any loss is whole.
            dg_live_overhear(*loop->overheard_by, heard.cleaned.data(), heard.cleaned.size());
            dg_live_overhear_end(*loop->overheard_by);
            loop->overheard_by = nullptr;
        }
        if (heard.speaker_status < 0 && !barged_in)
            std::printf(msg::write_failed, snd_strerror(heard.speaker_status));
        if (barged_in)
            stop_for_barge_in(*loop, heard.played_at_stop);
    }
    stop_everything(*loop);
    if (out.barged_in)
        return false;
    out.first_sample_at = loop->player.first_sample_at;
    if (utils_interrupted()) {
        if (loop->player.pcm)
            snd_pcm_drop(loop->player.pcm.get()); // silence now, not after the buffer
        return false;
    }
    int status = device_ok ? 0 : -1;
    if (device_ok && loop->opened) {
        utils_account(msg::going_to_play, static_cast<int>(loop->player.frames_written * 2));
        if (drained)
            loop->player.pcm.reset();
        else
            status = audio_player_finish(loop->player);
        out.first_sample_at = loop->player.first_sample_at;
    } else if (device_ok && out.answer && out.pieces == 0) {
        // An empty answer still opens, configures and closes the device.
        status = audio_play(nullptr, 0, settings.playback_device);
    }
    out.playback_failed = status != 0 && !utils_interrupted();
    return status == 0 && !loop->failed && out.answer.has_value();
}

} // namespace

namespace {

// What playing needs beyond the answer: whom to tell when it speaks, and the microphone to
// listen on while it does.
void prepare_playing(answer_loop_data &loop, const streamed_answer_hooks_data &hooks,
                     snd_pcm_t *listen_on)
{
    loop.hooks = hooks;
    const bool overheard =
        hooks.overheard_by != nullptr && dg_live_overhear_begin(*hooks.overheard_by);
    loop.listening = listen_on != nullptr && audio_engine_start(loop.engine, listen_on, overheard);
    if (loop.listening && overheard)
        loop.overheard_by = hooks.overheard_by;
    else if (overheard)
        dg_live_overhear_end(*hooks.overheard_by); // nothing was heard: nothing to end
}

} // namespace

bool streamed_answer_speak(std::string_view question, const settings_data &settings,
                           curl_session_data &session, const ai_conversation_data *conversation,
                           streamed_answer_data &out, const streamed_answer_hooks_data &hooks,
                           snd_pcm_t *listen_on)
{
    auto loop = std::make_unique<answer_loop_data>();
    if (!start_answer(*loop, question, settings, session, conversation, out))
        return false;
    prepare_playing(*loop, hooks, listen_on);
    return play_answer(std::move(loop));
}

struct streamed_answer_loop_data {
    std::unique_ptr<answer_loop_data> loop;
};

namespace {

// While a held answer's transfers move, what they would tell standard error (retries, failures,
// verbose reports) is kept aside: a held answer may never be heard, and its troubles are then
// nobody's business.
class held_stderr {
  public:
    explicit held_stderr(std::string &said) : said_(said)
    {
        std::fflush(stderr);
        kept_.reset(::open_memstream(&buffer_, &size_));
        if (kept_) {
            real_ = stderr;
            stderr = kept_.get();
        }
    }
    held_stderr(const held_stderr &) = delete;
    held_stderr &operator=(const held_stderr &) = delete;
    ~held_stderr()
    {
        if (!kept_)
            return;
        stderr = real_;
        std::fflush(kept_.get());
        try {
            said_.append(buffer_, size_);
        } catch (const std::bad_alloc &) {
            // lines about an answer not yet heard are not worth failing for
        }
        kept_.reset();
        std::free(buffer_);
    }

  private:
    std::string &said_;
    file_ptr kept_;
    std::FILE *real_ = nullptr;
    char *buffer_ = nullptr;
    std::size_t size_ = 0;
};

} // namespace

void streamed_answer_loop_free::operator()(streamed_answer_loop_data *held) const noexcept
{
    if (held->loop)
        stop_everything(*held->loop); // every handle off the multi before it goes
    delete held;
}

bool streamed_answer_hold(streamed_answer_held_data &held, std::string_view question,
                          const settings_data &settings, curl_session_data &session,
                          const ai_conversation_data *conversation)
{
    held.loop.reset(new streamed_answer_loop_data{std::make_unique<answer_loop_data>()});
    held.question = question;
    answer_loop_data &loop = *held.loop->loop;
    loop.held = true;
    held.said.clear();
    held_stderr quiet(held.said);
    if (start_answer(loop, question, settings, session, conversation, held.out))
        return true;
    held.loop.reset();
    return false;
}

namespace {

// Moves a held answer on; `transfers` false when its transfers have nothing to do, so only
// what is due by the clock starts.
bool pump_held(streamed_answer_held_data &held, bool transfers)
{
    if (!held.loop)
        return false;
    answer_loop_data &loop = *held.loop->loop;
    held_stderr quiet(held.said);
    if (transfers) {
        int running = 0;
        curl_multi_perform(loop.multi.get(), &running);
        take_finished_transfers(loop);
    }
    start_due(loop, clock_type::now());
    return !loop.failed;
}

} // namespace

bool streamed_answer_pump(streamed_answer_held_data &held)
{
    return pump_held(held, true);
}

void streamed_answer_wait(streamed_answer_held_data &held, pollfd *fds, unsigned count,
                          int timeout_ms)
{
    if (!held.loop) {
        ::poll(fds, count, timeout_ms);
        return;
    }
    std::vector<curl_waitfd> extra(count);
    for (unsigned i = 0; i < count; ++i)
        extra[i] = {fds[i].fd,
                    static_cast<short>((fds[i].events & POLLIN ? CURL_WAIT_POLLIN : 0) |
                                       (fds[i].events & POLLPRI ? CURL_WAIT_POLLPRI : 0) |
                                       (fds[i].events & POLLOUT ? CURL_WAIT_POLLOUT : 0)),
                    0};
    CURLM *multi = held.loop->loop->multi.get();
    int ready = 0;
    curl_multi_poll(multi, extra.data(), count, timeout_ms, &ready);
    for (unsigned i = 0; i < count; ++i) {
        fds[i].revents = static_cast<short>((extra[i].revents & CURL_WAIT_POLLIN ? POLLIN : 0) |
                                            (extra[i].revents & CURL_WAIT_POLLPRI ? POLLPRI : 0) |
                                            (extra[i].revents & CURL_WAIT_POLLOUT ? POLLOUT : 0));
        ready -= extra[i].revents != 0 ? 1 : 0;
    }
    // Woken by the caller's descriptors alone, with no timer of the transfers' due: a pump
    // would find nothing to do, and this runs for every period of audio.
    long due_ms = 0;
    pump_held(held, ready > 0 || curl_multi_timeout(multi, &due_ms) != CURLM_OK || due_ms == 0);
}

void streamed_answer_cancel(streamed_answer_held_data &held)
{
    held.loop.reset();
    held.question.clear();
    held.out = {};
    held.said.clear();
}

bool streamed_answer_release(streamed_answer_held_data &held, streamed_answer_data &out,
                             const streamed_answer_hooks_data &hooks, snd_pcm_t *listen_on)
{
    std::unique_ptr<answer_loop_data> loop = std::move(held.loop->loop);
    held.loop.reset();
    loop->held = false;
    loop->out = &out;
    out = std::move(held.out);
    std::fputs(held.said.c_str(), stderr);
    held.said.clear();
    if (loop->answer_line_due)
        std::printf(msg::answer_line, utils_terminal_text(loop->text).c_str());
    prepare_playing(*loop, hooks, listen_on);
    return play_answer(std::move(loop));
}
