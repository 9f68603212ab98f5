// The turn's question: typed, transcribed from a given file, or recorded and transcribed.
#include "app/question.hpp"
#include "app/plan.hpp"
#include "console/account.hpp"
#include "runtime/signals.hpp"
#include "text/phrases.hpp"
#include "text/turn_shape.hpp"
#include "text/utf8.hpp"

#include "app/report.hpp"
#include "app/turn.hpp"
#include "console/messages.hpp"
#include "console/status_line.hpp"
#include "console/terminal_keys.hpp"
#include "runtime/handles.hpp"
#include "services/deepgram_flux.hpp"
#include "services/deepgram_listen.hpp"
#include "services/deepgram_speak.hpp"
#include "services/history.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <new>
#include <string_view>
#include <utility>

namespace {

// The capture hooks: C callbacks with a context, each passing on to what it stands for.

// The words heard so far, on the live status line.
void show_heard_words(void *, std::string_view text, bool) noexcept
{
    try {
        status_interim(text);
    } catch (const std::bad_alloc &) {
        // a status line is not worth failing the turn for
    }
}

// What the capture hooks work on while the question is recorded.
struct capture_context {
    const settings_data &settings;
    dg_live_data *live;
    eager_data *eager; // asking during pauses, when set
    turn_record &record;
    bool semantic = false;  // the words heard tell when the question has ended
    bool flux = false;      // the service tells when the speaker's turn has ended
    unsigned silent_ms = 0; // as the detector last said
};

void stream_audio(void *context, const std::int16_t *samples, std::size_t count) noexcept
{
    dg_live_audio(*static_cast<capture_context *>(context)->live, samples, count);
}

bool on_recorded(void *context, const std::int16_t *samples, std::size_t frames) noexcept
{
    status_level(samples, frames);
    const auto &capture = *static_cast<const capture_context *>(context);
    if (capture.flux && capture.settings.stop_on_silence && capture.live->flux &&
        capture.live->flux->ended)
        return false; // the service ended the speaker's turn
    return !(capture.settings.push_to_talk && keys_pressed()); // the second press ends it
}

// A device that gave up part way: what it recorded is still the question.
void on_capture_failure(void *, const failure &what) noexcept
{
    account_failure(what);
}

// A finished sentence ends the question after this much silence, once the service's final
// results hold all of it; anything else waits for the detector's longer silence.
constexpr unsigned finished_silence_ms = 300;
constexpr unsigned unfinished_silence_ms = 1200;

// The question has ended when what was said reads as finished and all of it is settled.
bool question_goes_on(const capture_context &capture, unsigned silent_ms) noexcept
{
    return !capture.semantic || silent_ms < finished_silence_ms ||
           !dg_live_settled(*capture.live, silent_ms) || !turn_shape_complete(capture.live->finals);
}

bool answer_during_pause(void *context, unsigned silent_ms) noexcept
{
    auto &capture = *static_cast<capture_context *>(context);
    capture.live->pausing = silent_ms > 0;
    capture.silent_ms = silent_ms;
    if (capture.eager != nullptr)
        eager_pause(*capture.eager, *capture.live, capture.record, silent_ms);
    return question_goes_on(capture, silent_ms);
}

// While recording: the answer asked early moves on as soon as its transfers can, not only
// between the device's periods, and a final result that changes the question during a pause
// asks again at once.
void record_with_early_answer(void *context, pollfd *fds, unsigned count, int timeout_ms) noexcept
{
    auto &capture = *static_cast<capture_context *>(context);
    std::array<pollfd, 9> all{};
    if (capture.silent_ms == 0 || count >= all.size()) {
        eager_wait(*capture.eager, fds, count, timeout_ms);
        return;
    }
    std::copy(fds, fds + count, all.begin());
    all[count] = {capture.live->socket.event_fd, POLLIN, 0};
    eager_wait(*capture.eager, all.data(), count + 1, timeout_ms);
    std::copy(all.begin(), all.begin() + count, fds);
    if ((all[count].revents & POLLIN) != 0) {
        dg_live_take(*capture.live);
        eager_pause(*capture.eager, *capture.live, capture.record, capture.silent_ms);
    }
}

void wait_with_early_answer(void *context, int fd, int timeout_ms) noexcept
{
    pollfd ready{fd, POLLIN, 0};
    eager_wait(*static_cast<eager_data *>(context), &ready, 1, timeout_ms);
}

// The turn-taking model's word on the turn, passed to the answer asked early: the turn may
// have ended with these words, or it went on.
void follow_the_turn(capture_context &capture) noexcept
{
    if (capture.eager == nullptr || !capture.live->flux)
        return;
    dg_flux_turn_data &turn = *capture.live->flux;
    if (turn.resumed_news) {
        turn.resumed_news = false;
        eager_turn_resumed(*capture.eager);
    }
    if (turn.may_end_news) {
        turn.may_end_news = false;
        eager_turn_may_end(*capture.eager, turn.may_end_words, capture.live->language,
                           capture.record);
    }
}

void stream_to_flux(void *context, const std::int16_t *samples, std::size_t count) noexcept
{
    auto &capture = *static_cast<capture_context *>(context);
    dg_flux_audio(*capture.live, samples, count);
    follow_the_turn(capture);
}

// The service ends the turn; should its socket fail, the detector's silence does.
bool flux_turn_goes_on(void *context, unsigned silent_ms) noexcept
{
    const auto &capture = *static_cast<const capture_context *>(context);
    capture.live->pausing = silent_ms > 0;
    return !(capture.live->failed && silent_ms >= capture.settings.silence_ms);
}

// While recording: the socket's events are taken as they come, so the turn's end is heard at
// once, and the answer asked early moves on meanwhile.
void record_with_the_turn(void *context, pollfd *fds, unsigned count, int timeout_ms) noexcept
{
    auto &capture = *static_cast<capture_context *>(context);
    std::array<pollfd, 9> all{};
    const int socket_fd = capture.live->socket.event_fd;
    if (count >= all.size() || socket_fd < 0) {
        if (capture.eager != nullptr)
            eager_wait(*capture.eager, fds, count, timeout_ms);
        else
            ::poll(fds, count, timeout_ms);
        return;
    }
    std::copy(fds, fds + count, all.begin());
    all[count] = {socket_fd, POLLIN, 0};
    if (capture.eager != nullptr)
        eager_wait(*capture.eager, all.data(), count + 1, timeout_ms);
    else
        ::poll(all.data(), count + 1, timeout_ms);
    std::copy(all.begin(), all.begin() + count, fds);
    if ((all[count].revents & POLLIN) != 0) {
        dg_flux_take(*capture.live);
        follow_the_turn(capture);
    }
}

// False when interrupted while waiting for the key that starts listening.
bool listening_begins(const question_context_data &context, turn_record &record)
{
    const settings_data &settings = context.settings;
    if (settings.push_to_talk) {
        keys_forget(); // what was typed before the prompt does not answer it
        context.display.phase(turn_phase::waiting);
        if (!keys_wait(context.cancel))
            return false;
        record.started_at = turn_clock::now(); // the wait was the user's, not the turn's
    }
    context.display.cue(earcon_kind::listening_starts);
    context.display.phase(turn_phase::listening);
    return true;
}

void listening_ends(const question_context_data &context)
{
    context.display.phase(turn_phase::transcribing);
    context.display.cue(earcon_kind::listening_ends);
}

// The live transcript of the recording just made; nothing when it is to be uploaded
// instead, or when the turn cannot go on (`failed`).
std::optional<std::string> live_transcript(const question_context_data &context,
                                           turn_record &record, bool &failed)
{
    dg_live_timing_data timing;
    dg_live_result_data live =
        dg_flux_model(context.settings.stt_model)
            ? dg_flux_finish(*context.live, timing, &context.cancel)
            : dg_live_finish(*context.live, timing, record.recording->speech_end_frame,
                             &context.cancel);
    switch (live.outcome) {
    case dg_live_outcome::transcript:
        record.live_timing = timing;
        if (!live.language.empty())
            record.language = live.language;
        return live.transcript;
    case dg_live_outcome::key_refused:
        report_failure(record, std::move(live.why));
        report_unterminated(record, msg::no_transcript);
        failed = true;
        return std::nullopt;
    case dg_live_outcome::interrupted:
        failed = true;
        return std::nullopt;
    case dg_live_outcome::fallback:
        break;
    }
    account_verbose(msg::live_fallback, live.reason.c_str());
    return std::nullopt;
}

// The transcript of the question's audio: live when it went to the service as it came,
// else uploaded (timed by `timer`, which reports once the transcript is shown). Nothing after
// saying why (an interrupt is left to the caller to report).
std::optional<std::string> question_transcribe(const question_context_data &context,
                                               turn_record &record, std::FILE *file,
                                               const dg_audio_source_data &source, bool live,
                                               std::optional<stage_timer> &timer)
{
    std::optional<std::string> transcript;
    if (live) {
        stage_timer live_timer("live transcription");
        bool failed = false;
        // An answer asked early goes on while the transcript is awaited.
        context.live->wait_hook = context.eager != nullptr ? wait_with_early_answer : nullptr;
        context.live->wait_context = context.eager;
        transcript = live_transcript(context, record, failed);
        context.live->wait_hook = nullptr;
        if (failed)
            return std::nullopt;
    }
    if (!transcript && record.recording && context.before_upload != nullptr)
        context.before_upload();
    if (!transcript) {
        timer.emplace("transcription");
        turn_stage_begins(record, context.display, "transcription");
        failure why;
        const dg_listen_options upload = plan_upload(context.settings);
        if (upload.model != context.settings.stt_model)
            account_verbose(msg::flux_upload_model, context.settings.stt_model.c_str(),
                            upload.model.c_str());
        transcript = dg_transcribe(file, upload, context.session, &context.cancel, why, source);
        report_failure(record, std::move(why));
    }
    if (!transcript && context.cancel.signal_number() == 0) {
        report_unterminated(record, msg::no_transcript);
    }
    return transcript;
}

std::optional<std::string> question_of(const question_context_data &context, turn_record &record)
{
    if (context.settings.text)
        return context.settings.text;
    file_ptr file;
    dg_audio_source_data source;
    bool live = false;
    if (context.input != nullptr) {
        file = std::move(context.input->file);
        source = {context.input->sample_rate, context.input->channels, 0, context.input->data_size};
    } else {
        if (!question_record(context, record, live))
            return std::nullopt;
        file = std::move(record.recording->file);
        source.data_size = record.recording->frames * 2; // what was written
    }
    std::optional<stage_timer> timer; // reported once the transcript is shown, as always
    std::optional<std::string> transcript =
        question_transcribe(context, record, file.get(), source, live, timer);
    if (!transcript)
        return std::nullopt;
    return question_accept(std::move(*transcript), record, context.closing_phrases);
}

} // namespace

bool question_record(const question_context_data &context, turn_record &record, bool &live)
{
    const settings_data &settings = context.settings;
    if (!listening_begins(context, record))
        return false;
    stage_timer timer("recording");
    audio_capture_options_data options{settings.seconds, settings.capture_device,
                                       settings.stop_on_silence, settings.silence_ms};
    options.heard_before = context.heard_before;
    options.cancel = &context.cancel;
    if (context.live != nullptr)
        context.live->on_words = show_heard_words;
    const dg_listen_options listen = plan_listen(settings);
    const bool flux = dg_flux_model(listen.model);
    const dg_flux_options_data turn_ends = plan_flux(settings, context.eager != nullptr);
    live = context.live != nullptr &&
           (flux ? dg_flux_begin(*context.live, listen, turn_ends, context.session)
                 : dg_live_begin(*context.live, listen, context.session));
    capture_context capture{settings, context.live, context.eager, record};
    capture.flux = live && flux;
    if (live && flux) {
        options.on_audio = stream_to_flux;
        options.audio_context = &capture;
        options.save_in_background = true;
        // The detector only bounds what the service decides, well past its own limit.
        constexpr unsigned backstop_ms = 1000;
        if (settings.stop_on_silence)
            options.silence_ms = turn_ends.eot_timeout_ms + backstop_ms;
        options.on_silence = flux_turn_goes_on;
        options.wait_hook = record_with_the_turn;
    } else if (live) {
        options.on_audio = stream_audio;
        options.audio_context = &capture;
        options.save_in_background = true; // nobody waits for it by name
        capture.semantic = settings.stop_on_silence && settings.turn_detection == "semantic";
        if (capture.semantic)
            options.silence_ms = unfinished_silence_ms;
        if (context.eager != nullptr || capture.semantic)
            options.on_silence = answer_during_pause;
        if (context.eager != nullptr)
            options.wait_hook = record_with_early_answer;
    }
    const auto started = turn_clock::now();
    options.on_samples = on_recorded;
    options.on_failure = on_capture_failure;
    options.context = &capture;
    failure why;
    record.recording = audio_capture(options, why, context.recorder);
    record.recording_wall_s = seconds_between(started, turn_clock::now());
    if (!record.recording)
        report_failure(record, std::move(why));
    listening_ends(context);
    if (context.cancel.signal_number() != 0)
        return false;
    record.listened = true;
    if (!record.recording)
        return false; // a failed recording has said why
    // The device delivers in real time, so speech ended as long before the end of the
    // recording as the audio that followed it lasts.
    record.after_speech_s =
        static_cast<double>(record.recording->frames - record.recording->speech_end_frame) /
        turn_frames_per_second;
    record.question_ended_at =
        record.recording->ended_at - std::chrono::duration_cast<turn_clock::duration>(
                                         std::chrono::duration<double>(record.after_speech_s));
    if (settings.stop_on_silence && !record.recording->heard_speech) {
        std::fflush(stdout);
        if (!settings.conversation) // the conversation says why it ended
            std::fputs(msg::no_speech, stderr);
        record.silent = true;
        return false;
    }
    return true;
}

std::optional<std::string> question_accept(std::string transcript, turn_record &record,
                                           const std::vector<std::string> *closing_phrases)
{
    std::printf(msg::transcript_line, terminal_text(transcript).c_str());
    record.transcript = transcript;
    if (closing_phrases != nullptr) {
        record.silent = transcript.find_first_not_of(" \t\r\n") == std::string::npos;
        record.closing = history_is_closing_phrase(transcript, *closing_phrases);
        if (record.silent || record.closing)
            return std::nullopt; // nothing is sent for it
    }
    return transcript;
}

std::optional<std::string> question_reader::question(turn_record &record)
{
    std::optional<std::string> question = question_of(context_, record);
    if (!question) {
        if (context_.eager != nullptr)
            eager_drop(*context_.eager);
        return std::nullopt;
    }
    if (!record.recording)
        record.question_ended_at = turn_clock::now();
    return question;
}

bool question_reader::finish(turn_record &record)
{
    failure why;
    if (!record.recording || audio_recording_saved(*record.recording, why))
        return true;
    report_failure(record, std::move(why));
    return false;
}
