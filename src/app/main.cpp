// voiceqa: one spoken question and its spoken answer, from microphone to speaker.
#include "app/check.hpp"
#include "app/json_report.hpp"
#include "app/live_answer.hpp"
#include "app/settings.hpp"
#include "audio/capture.hpp"
#include "audio/device_list.hpp"
#include "audio/earcons.hpp"
#include "audio/pcm.hpp"
#include "audio/pcm_handles.hpp"
#include "audio/playback.hpp"
#include "audio/wav.hpp"
#include "console/account.hpp"
#include "console/messages.hpp"
#include "console/status_line.hpp"
#include "console/streams.hpp"
#include "console/terminal_keys.hpp"
#include "net/http_reply.hpp"
#include "net/session.hpp"
#include "runtime/handles.hpp"
#include "runtime/pending_file.hpp"
#include "runtime/signals.hpp"
#include "services/anthropic_messages.hpp"
#include "services/credentials.hpp"
#include "services/deepgram_listen.hpp"
#include "services/deepgram_live.hpp"
#include "services/deepgram_speak.hpp"
#include "services/history.hpp"
#include "text/phrases.hpp"
#include "text/utf8.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

using clock_type = std::chrono::steady_clock;

constexpr int exit_completed = 0;
constexpr int exit_stage_failed = 1;
constexpr int exit_usage = 2;
constexpr double frames_per_second = 48000.0;

double seconds_between(clock_type::time_point from, clock_type::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

// Reports in verbose mode how long a stage took.
class stage_timer {
  public:
    explicit stage_timer(const char *stage) : stage_(stage) {}
    stage_timer(const stage_timer &) = delete;
    stage_timer &operator=(const stage_timer &) = delete;
    ~stage_timer()
    {
        utils_verbose(msg::stage_time, stage_, seconds_between(start_, clock_type::now()));
    }

  private:
    const char *stage_;
    clock_type::time_point start_ = clock_type::now();
};

// Where the answer audio goes when it is not played: a stream written straight through
// (standard output, a device, a pipe), or a file replaced whole.
struct output_target_data {
    std::string path;     // as given
    std::string replaced; // the file renamed over, links followed; empty for a stream
    mode_t mode = 0;      // of the file that replaces it
};

// What the turn learned along the way, for the timings report.
struct turn_data {
    turn_data(const settings_data &turn_settings, curl_session_data &run_session,
              const output_target_data *turn_output = nullptr)
        : settings(turn_settings), output(turn_output), session(run_session)
    {
    }
    const settings_data &settings;
    const output_target_data *output;                   // null: the answer is played
    curl_session_data &session;                         // outlives the turn in a conversation
    audio_recorder_data *recorder = nullptr;            // kept open between questions
    const ai_conversation_data *conversation = nullptr; // what the question continues
    const std::vector<std::string> *closing_phrases = nullptr; // in a conversation
    bool listened = false; // the recording ended before any interrupt
    bool silent = false;   // nothing was heard
    bool closing = false;  // the user said a closing phrase

    const char *stage = "recording"; // the one under way, or where the turn stopped
    std::optional<std::string> transcript;
    std::optional<std::string> question;
    std::optional<std::string> answer;
    clock_type::time_point started_at = clock_type::now();
    clock_type::time_point question_ended_at = started_at; // the end of speech
    std::optional<audio_recording_data> recording;
    double recording_wall_s = 0;
    double after_speech_s = 0;                            // audio recorded after the speech ended
    std::optional<clock_type::time_point> first_token_at; // of a streamed answer
    std::optional<clock_type::time_point> first_audio_byte_at; // of its first piece
    std::optional<clock_type::time_point> first_sample_at;
    dg_live_data *live = nullptr; // the question is transcribed live when set
    std::optional<dg_live_timing_data> live_timing;
    // Listening while the answer plays: the words that interrupted the last answer begin
    // this question; the words that interrupt this one are kept for the next.
    const std::vector<std::int16_t> *heard_before = nullptr;
    bool barged_in = false;
    std::vector<std::int16_t> interrupting;
    // Answering during a pause: the answer asked for early and held, and how many were asked
    // and how many played (for --timings, and the turn's record).
    bool eager = false;
    bool asked_in_pause = false; // the pause under way has its answer asked for
    streamed_answer_held_data early;
    unsigned early_asked = 0;
    unsigned early_used = 0;
};

// Prints one of the texts that end without a line break; in a conversation more lines
// follow, so it gets one.
void print_unterminated(const char *text)
{
    std::fputs(text, stderr);
    if (utils_console().conversation)
        std::fputc('\n', stderr);
}

bool ends_with_wav(const std::string &path)
{
    if (path.size() < 4)
        return false;
    std::string tail = path.substr(path.size() - 4);
    for (char &c : tail)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return tail == ".wav";
}

#ifdef VOICEQA_TEST_PAUSES
// Test builds only: time between recording and upload in which a test can tamper with the
// name the recording was saved under.
void pause_before_upload()
{
    if (const char *milliseconds = std::getenv("VOICEQA_TEST_PAUSE_BEFORE_UPLOAD_MS"))
        utils_sleep(std::atof(milliseconds) / 1000);
}
#endif

// The words heard so far, on the live status line.
void show_heard_words(void *, std::string_view text, bool) noexcept
{
    try {
        status_interim(text);
    } catch (const std::bad_alloc &) {
        // a status line is not worth failing the turn for
    }
}

void stream_audio(void *context, const std::int16_t *samples, std::size_t count) noexcept
{
    dg_live_audio(*static_cast<turn_data *>(context)->live, samples, count);
}

// Silence after speech that counts as a pause worth answering.
constexpr unsigned pause_ms = 250;

// Asks early with the words heard so far, once per pause, and drops what was asked when the
// speaker goes on; moves the held answer's transfers on meanwhile.
void answer_during_pause(void *context, unsigned silent_ms) noexcept
{
    turn_data &turn = *static_cast<turn_data *>(context);
    dg_live_data &live = *turn.live;
    const bool service_heard_end = live.speech_final;
    live.speech_final = false;
    if (silent_ms == 0) {
        if (turn.asked_in_pause)
            streamed_answer_cancel(turn.early); // the speaker went on
        turn.asked_in_pause = false;
        return;
    }
    if (!turn.asked_in_pause && (silent_ms >= pause_ms || service_heard_end)) {
        try {
            const std::string heard = dg_live_transcript_so_far(live);
            if (heard.find_first_not_of(' ') != std::string::npos) {
                turn.asked_in_pause = true;
                ++turn.early_asked;
                streamed_answer_hold(turn.early, heard, turn.settings, turn.session,
                                     turn.conversation);
                streamed_answer_pump(turn.early); // then the device's waits move it on
            }
        } catch (const std::bad_alloc &) {
            streamed_answer_cancel(turn.early); // answered once the question has ended
        }
    }
}

void wait_with_early_answer(void *context, int fd, int timeout_ms) noexcept
{
    pollfd ready{fd, POLLIN, 0};
    streamed_answer_wait(static_cast<turn_data *>(context)->early, &ready, 1, timeout_ms);
}

// While recording: the answer asked early moves on as soon as its transfers can, not only
// between the device's periods.
void record_with_early_answer(void *context, pollfd *fds, unsigned count, int timeout_ms) noexcept
{
    streamed_answer_wait(static_cast<turn_data *>(context)->early, fds, count, timeout_ms);
}

// The live transcript of the recording just made; nothing when it is to be uploaded
// instead, or when the turn cannot go on (`failed`).
std::optional<std::string> live_transcript(turn_data &turn, bool &failed)
{
    dg_live_timing_data timing;
    dg_live_result_data live =
        dg_live_finish(*turn.live, turn.settings, timing, turn.recording->speech_end_frame);
    switch (live.outcome) {
    case dg_live_outcome::transcript:
        turn.live_timing = timing;
        return live.transcript;
    case dg_live_outcome::key_refused:
        std::fflush(stdout);
        print_unterminated(msg::no_transcript);
        failed = true;
        return std::nullopt;
    case dg_live_outcome::interrupted:
        failed = true;
        return std::nullopt;
    case dg_live_outcome::fallback:
        break;
    }
    utils_verbose(msg::live_fallback, live.reason.c_str());
    return std::nullopt;
}

// The console around the stages: the live status line, push-to-talk keys and earcons.
void beep(const settings_data &settings, earcon_kind kind)
{
    if (!settings.beep)
        return;
    const std::vector<std::int16_t> samples = earcon_samples(kind);
    audio_play_cue(samples.data(), samples.size(), settings.playback_device);
}

bool on_recorded(void *context, const std::int16_t *samples, std::size_t frames) noexcept
{
    status_level(samples, frames);
    const auto &turn = *static_cast<const turn_data *>(context);
    return !(turn.settings.push_to_talk && keys_pressed()); // the second press ends it
}

// False when interrupted while waiting for the key that starts listening.
bool listening_begins(turn_data &turn)
{
    const settings_data &settings = turn.settings;
    if (settings.push_to_talk) {
        keys_forget(); // what was typed before the prompt does not answer it
        status_waiting();
        if (!keys_wait())
            return false;
        turn.started_at = clock_type::now(); // the wait was the user's, not the turn's
    }
    beep(settings, earcon_kind::listening_starts);
    const bool fixed_window = !settings.stop_on_silence && !settings.push_to_talk;
    status_listening(fixed_window ? settings.seconds : 0, settings.push_to_talk);
    return true;
}

void listening_ends(const settings_data &settings)
{
    status_thinking();
    beep(settings, earcon_kind::listening_ends);
}

void stage_begins(turn_data &turn, const char *stage)
{
    turn.stage = stage;
    if (std::strcmp(stage, "speech") == 0 && !turn.settings.output_path)
        status_speaking();
    else if (std::strcmp(stage, "recording") != 0)
        status_thinking();
}

// The turn's report for --json.
void report_turn(const turn_data &turn, bool completed, std::uint32_t number)
{
    if (!turn.settings.json)
        return;
    std::fflush(stdout); // what the turn printed comes first, and may hold the reason
    report_turn_data report;
    report.turn = number;
    if (utils_interrupted() || turn.barged_in) {
        report.status = "interrupted";
        report.reason = turn.barged_in ? msg::report_barged_in : msg::report_interrupted;
    } else if (completed) {
        report.status = "answered";
    } else if (turn.closing) {
        report.status = "closing_phrase";
        report.reason = msg::report_closing_phrase;
    } else if (turn.silent) {
        report.status = "no_speech";
        report.reason = msg::report_no_speech;
    } else {
        report.status = "failed";
        std::string reason = utils_console_last_diagnostic();
        if (reason.empty()) {
            char text[64];
            std::snprintf(text, sizeof text, msg::report_stage_failed, turn.stage);
            reason = text;
        }
        report.reason = reason;
    }
    if (!completed)
        report.stage = turn.stage;
    report.question = turn.question;
    report.transcript = turn.transcript;
    report.answer = turn.answer;
    report.model = turn.settings.anthropic_model;
    report.voice = turn.settings.tts_model;
    report.exchanges = turn.session.timings;
    if (turn.recording) {
        report.recording_s = static_cast<double>(turn.recording->frames) / frames_per_second;
        report.recording_wall_s = turn.recording_wall_s;
    }
    if (turn.first_sample_at)
        report.first_sample_s = seconds_between(turn.question_ended_at, *turn.first_sample_at);
    report.turn_s = seconds_between(turn.started_at, clock_type::now());
    if (turn.eager && turn.live != nullptr)
        report.early_answers = std::make_pair(turn.early_asked, turn.early_used);
    report_write(report);
}

// Ends the turn on the console: the line cleared, the error tone when it failed.
void turn_ends(const turn_data &turn, bool completed, std::uint32_t number)
{
    status_idle();
    // A conversation ends as asked on a closing phrase or a silent window.
    const bool ended_as_asked =
        turn.closing || turn.barged_in || (turn.silent && turn.settings.conversation);
    if (!completed && !utils_interrupted() && !ended_as_asked)
        beep(turn.settings, earcon_kind::turn_failed);
    report_turn(turn, completed, number);
}

// The question: typed, or transcribed from a given file or from a recording.
std::optional<std::string> question_of(turn_data &turn, wav_input_data *input)
{
    const settings_data &settings = turn.settings;
    if (settings.text)
        return settings.text;

    file_ptr file;
    dg_audio_source_data source;
    std::optional<std::string> transcript;
    if (input != nullptr) {
        file = std::move(input->file);
        source = {input->sample_rate, input->channels, 0, input->data_size};
    } else {
        if (!listening_begins(turn))
            return std::nullopt;
        stage_timer timer("recording");
        audio_capture_options_data options{settings.seconds, settings.capture_device,
                                           settings.stop_on_silence, settings.silence_ms};
        options.heard_before = turn.heard_before;
        const bool live = turn.live != nullptr && dg_live_begin(*turn.live, settings, turn.session);
        if (live) {
            options.on_audio = stream_audio;
            options.audio_context = &turn;
            options.save_in_background = true; // nobody waits for it by name
            if (turn.eager) {
                options.on_silence = answer_during_pause;
                options.wait_hook = record_with_early_answer;
            }
        }
        const auto started = clock_type::now();
        options.on_samples = on_recorded;
        options.context = &turn;
        turn.recording = audio_capture(options, turn.recorder);
        turn.recording_wall_s = seconds_between(started, clock_type::now());
        listening_ends(settings);
        if (utils_interrupted())
            return std::nullopt;
        turn.listened = true;
        if (!turn.recording)
            return std::nullopt; // a failed recording has said why
        // The device delivers in real time, so speech ended as long before the end of the
        // recording as the audio that followed it lasts.
        turn.after_speech_s =
            static_cast<double>(turn.recording->frames - turn.recording->speech_end_frame) /
            frames_per_second;
        turn.question_ended_at =
            turn.recording->ended_at - std::chrono::duration_cast<clock_type::duration>(
                                           std::chrono::duration<double>(turn.after_speech_s));
        if (settings.stop_on_silence && !turn.recording->heard_speech) {
            std::fflush(stdout);
            std::fputs(msg::no_speech, stderr);
            turn.silent = true;
            return std::nullopt;
        }
        file = std::move(turn.recording->file);
        source.data_size = turn.recording->frames * 2; // what was written
        if (live) {
            stage_timer live_timer("live transcription");
            bool failed = false;
            // An answer asked early goes on while the transcript is awaited.
            turn.live->wait_hook = turn.eager ? wait_with_early_answer : nullptr;
            turn.live->wait_context = &turn;
            transcript = live_transcript(turn, failed);
            turn.live->wait_hook = nullptr;
            if (failed)
                return std::nullopt;
        }
#ifdef VOICEQA_TEST_PAUSES
        if (!transcript)
            pause_before_upload();
#endif
    }

    std::optional<stage_timer> timer; // reported once the transcript is shown, as always
    if (!transcript) {
        timer.emplace("transcription");
        stage_begins(turn, "transcription");
        transcript = dg_transcribe(file.get(), settings, turn.session, source);
    }
    if (!transcript) {
        if (!utils_interrupted()) {
            std::fflush(stdout);
            print_unterminated(msg::no_transcript);
        }
        return std::nullopt;
    }
    std::printf(msg::transcript_line, utils_terminal_text(*transcript).c_str());
    turn.transcript = transcript;
    if (turn.closing_phrases != nullptr) {
        turn.silent = transcript->find_first_not_of(" \t\r\n") == std::string::npos;
        turn.closing = history_is_closing_phrase(*transcript, *turn.closing_phrases);
        if (turn.silent || turn.closing)
            return std::nullopt; // nothing is sent for it
    }
    return transcript;
}

// Speaks the answer sentence by sentence while it is being written.
bool speak_while_written(turn_data &turn)
{
    stage_timer timer("answer, speech synthesis and playback");
    streamed_answer_data spoken;
    stage_begins(turn, "answer");
    streamed_answer_hooks_data hooks;
    hooks.context = &turn;
    hooks.on_speaking = [](void *context) noexcept {
        stage_begins(*static_cast<turn_data *>(context), "speech");
    };
    snd_pcm_t *listen_on =
        turn.settings.barge_in && turn.recorder != nullptr ? turn.recorder->pcm.get() : nullptr;
    if (listen_on != nullptr)
        hooks.overheard_by = turn.live; // with live transcription, the service listens too
    bool completed = false;
    // The answer asked during the last pause is the one to play if it asked this question.
    if (streamed_answer_pump(turn.early) &&
        history_same_question(turn.early.question, *turn.question)) {
        ++turn.early_used;
        completed = streamed_answer_release(turn.early, spoken, hooks, listen_on);
    } else {
        streamed_answer_cancel(turn.early);
        completed = streamed_answer_speak(*turn.question, turn.settings, turn.session,
                                          turn.conversation, spoken, hooks, listen_on);
    }
    if (listen_on != nullptr) {
        utils_verbose(msg::barge_in_work, spoken.listening_work_s, spoken.listened_s,
                      spoken.listened_s > 0 ? 100.0 * spoken.listening_work_s / spoken.listened_s
                                            : 0.0,
                      spoken.room_delay_ms ? (std::to_string(*spoken.room_delay_ms) + " ms").c_str()
                                           : "not measured");
    }
    if (spoken.barged_in) {
        utils_verbose(msg::barge_in_heard, utils_terminal_text(spoken.spoken).c_str());
        turn.barged_in = true;
        turn.interrupting = std::move(spoken.interrupting);
        turn.first_sample_at = spoken.first_sample_at;
        if (!spoken.spoken.empty())
            turn.answer = std::move(spoken.spoken);
        return false;
    }
    turn.first_token_at = spoken.first_token_at;
    turn.first_audio_byte_at = spoken.first_audio_byte_at;
    turn.first_sample_at = spoken.first_sample_at;
    // Cut short, the answer is what was heard of it.
    if (completed)
        turn.answer = std::move(spoken.answer);
    else if (!spoken.spoken.empty())
        turn.answer = std::move(spoken.spoken);
    if (spoken.playback_failed) {
        std::fflush(stdout);
        print_unterminated(msg::playback_failed);
    }
    return completed;
}

// Hands the whole answer audio to the speaker, or to the output file.
bool deliver(turn_data &turn, const curl_response_data &audio, int audio_fd)
{
    const settings_data &settings = turn.settings;
    std::fflush(stdout);
    if (!settings.output_path) {
        stage_timer timer("playback");
        int result = audio_play(audio.data.get(), audio.size, settings.playback_device,
                                &turn.first_sample_at);
        if (result != 0) {
            if (!utils_interrupted()) {
                std::fflush(stdout);
                print_unterminated(msg::playback_failed);
            }
            return false;
        }
        return true;
    }
    const output_target_data &target = *turn.output;
    const std::string &path = target.path;
    utils_account(msg::writing_audio, static_cast<int>(audio.size), path.c_str());
    const bool as_wav = ends_with_wav(path);
    bool written = false;
    if (!target.replaced.empty()) {
        // Written beside the file and renamed over it, so a full disk leaves the old one.
        utils_pending_file_data pending;
        written = utils_pending_open(pending, target.replaced) &&
                  ::fchmod(::fileno(pending.file.get()), target.mode) == 0 &&
                  wav_write_output(pending.file.get(), audio.data.get(), audio.size, as_wav) &&
                  ::fsync(::fileno(pending.file.get())) == 0 &&
                  utils_pending_commit(pending, target.replaced);
    } else {
        file_ptr out(path == "-" ? ::fdopen(::dup(audio_fd), "wb")
                                 : std::fopen(path.c_str(), "wb"));
        written = out && wav_write_output(out.get(), audio.data.get(), audio.size, as_wav);
        if (written && std::fclose(out.release()) != 0)
            written = false;
    }
    if (!written)
        std::fprintf(stderr, msg::output_failed, path.c_str(), std::strerror(errno));
    turn.first_sample_at = clock_type::now();
    return written;
}

// Checks before anything is recorded or sent that the answer audio can be written where
// asked; prints why not.
std::optional<output_target_data> check_output(const std::string &path)
{
    output_target_data target{path, {}, 0};
    auto refuse = [&path](int error) {
        std::fprintf(stderr, msg::output_failed, path.c_str(), std::strerror(error));
        return std::nullopt;
    };
    if (path == "-")
        return target;
    std::string replaced = path;
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode))
            return refuse(EISDIR);
        if (!S_ISREG(info.st_mode)) { // a device or a FIFO: written straight through
            if (::access(path.c_str(), W_OK) != 0)
                return refuse(errno);
            return target;
        }
        // Through a link, the file it leads to is replaced, not the link.
        malloc_ptr real(::realpath(path.c_str(), nullptr));
        if (real)
            replaced = real.get();
        target.mode = info.st_mode & 07777;
    } else if (errno != ENOENT) {
        return refuse(errno);
    } else {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        target.mode = 0666 & ~mask;
    }
    utils_pending_file_data probe; // removed again at once
    if (!utils_pending_open(probe, replaced))
        return refuse(errno);
    target.replaced = replaced;
    return target;
}

bool answer_stages(turn_data &turn, wav_input_data *input, int audio_fd)
{
    const settings_data &settings = turn.settings;
    turn.question = question_of(turn, input);
    if (!turn.question) {
        streamed_answer_cancel(turn.early);
        return false;
    }
    if (!turn.recording)
        turn.question_ended_at = clock_type::now();

    if (settings.stream && !settings.output_path)
        return speak_while_written(turn);
    streamed_answer_cancel(turn.early);
    std::optional<std::string> &ai_answer = turn.answer;
    stage_begins(turn, "answer");
    {
        stage_timer timer("answer");
        ai_answer = ai_ask(*turn.question, settings, turn.session, turn.conversation);
    }
    if (!ai_answer)
        return false;
    std::printf(msg::answer_line, utils_terminal_text(*ai_answer).c_str());
    stage_begins(turn, "speech");

    std::optional<curl_response_data> tts_response;
    {
        stage_timer timer("speech synthesis");
        tts_response = dg_text_to_speech(*ai_answer, settings, turn.session);
    }
    if (!tts_response)
        return false;
    return deliver(turn, *tts_response, audio_fd);
}

// The turn's stages; a recording saved meanwhile must be in place by the end of it.
bool run_stages(turn_data &turn, wav_input_data *input, int audio_fd)
{
    const bool completed = answer_stages(turn, input, audio_fd);
    const bool saved = !turn.recording || audio_recording_saved(*turn.recording);
    return completed && saved;
}

void report_timings(const turn_data &turn)
{
    if (turn.recording)
        std::fprintf(stderr, msg::timing_recording,
                     static_cast<double>(turn.recording->frames) / frames_per_second,
                     turn.recording_wall_s);
    if (const auto &live = turn.live_timing) {
        if (live->first_word_s)
            std::fprintf(stderr, msg::timing_live, live->connect_s, *live->first_word_s,
                         live->final_s);
        else
            std::fprintf(stderr, msg::timing_live_no_word, live->connect_s, live->final_s);
    }
    for (const auto &timing : turn.session.timings)
        std::fprintf(stderr, msg::timing_exchange, timing.endpoint, timing.connect_s,
                     timing.first_byte_s, timing.total_s);
    if (turn.first_token_at)
        std::fprintf(stderr, msg::timing_first_token,
                     seconds_between(turn.question_ended_at, *turn.first_token_at));
    if (turn.first_audio_byte_at)
        std::fprintf(stderr, msg::timing_first_audio_byte,
                     seconds_between(turn.question_ended_at, *turn.first_audio_byte_at));
    if (turn.first_sample_at)
        std::fprintf(stderr, msg::timing_first_sample,
                     seconds_between(turn.question_ended_at, *turn.first_sample_at),
                     turn.after_speech_s);
    if (turn.eager && turn.live != nullptr)
        std::fprintf(stderr, msg::timing_early_answers, turn.early_asked, turn.early_used);
    std::fprintf(stderr, msg::timing_turn, seconds_between(turn.started_at, clock_type::now()));
}

// The conversation a run continues: from the history file, or new.
struct history_run_data {
    bool kept = false; // continued across turns or runs: the request carries it
    history_data history;
    ai_conversation_data conversation;
};

// Reads the history file, if any, before anything else happens; false after printing why
// it cannot be used (the file is left as it is).
bool load_history(const settings_data &settings, history_run_data &run)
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
        if (!history_can_write(*settings.history_path))
            return false;
    }
    // An instruction given now wins over the one the conversation started from.
    run.conversation.system =
        settings.system.value_or(run.history.system.value_or(history_default_system));
    return true;
}

// Keeps a completed exchange, in the history file too when there is one.
bool keep_exchange(const settings_data &settings, history_run_data &history, const turn_data &turn)
{
    history_add(history.history, *turn.question, *turn.answer);
    return !settings.history_path ||
           history_save(*settings.history_path, history.history, history.conversation.system);
}

int run_turn(const settings_data &settings, wav_input_data *input, const output_target_data *output,
             int audio_fd, history_run_data &history)
{
    curl_session_data session;
    if (!curl_session_init(session))
        session.share.reset(); // each exchange then connects on its own
    turn_data turn(settings, session, output);
    if (history.kept)
        turn.conversation = &history.conversation;
    dg_live_data live; // closed at the end of the run
    live.on_words = show_heard_words;
    if (settings.stream && input == nullptr && !settings.text)
        turn.live = &live;
    // Asked early only with a key to ask with: a missing one is said once, when it is needed.
    turn.eager = turn.live != nullptr && settings.eager && settings.stop_on_silence &&
                 !settings.output_path && utils_key("ANTHROPIC_API_KEY").has_value();
    bool completed = false;
    {
        stage_timer timer("turn");
        completed = run_stages(turn, input, audio_fd);
    }
    if (completed && history.kept)
        completed = keep_exchange(settings, history, turn);
    turn_ends(turn, completed, 1);
    std::fflush(stdout);
    if (int signal_number = utils_interrupted()) {
        std::fputs(msg::interrupted, stderr);
        return 128 + signal_number;
    }
    if (settings.timings)
        report_timings(turn);
    return completed ? exit_completed : exit_stage_failed;
}

// Checks before the first listening what would otherwise fail a turn: the keys and both
// devices; false after printing what is wrong.
bool conversation_can_start(const settings_data &settings, curl_session_data &session,
                            audio_recorder_data &recorder)
{
    // Read once: the conversation's exchanges use what was read here.
    bool keys =
        utils_session_key(session, "DEEPGRAM_API_KEY", msg::deepgram_key_unset, stderr).has_value();
    keys =
        utils_session_key(session, "ANTHROPIC_API_KEY", msg::anthropic_key_unset, stdout) && keys;
    if (!keys)
        return false;
    // Listening while the answer plays, the device holds half a second: the audio thread
    // reads it a period at a time, and the next question between turns.
    constexpr std::uint32_t barge_in_buffer_frames = 24000;
    if (!audio_recorder_open(recorder, settings.capture_device,
                             settings.barge_in ? barge_in_buffer_frames : 4096))
        return false;
    audio_player_data player;
    return audio_player_open(player, settings.playback_device) == 0;
}

constexpr int failed_turns_before_giving_up = 3;

// Listens, answers and listens again until the user closes the conversation, a listening
// window hears nothing, enough answers were given, or a signal ends it.
int run_conversation(const settings_data &settings, history_run_data &history)
{
    curl_session_data session; // one for the conversation: keys and connections are kept
    if (!curl_session_init(session))
        session.share.reset();
    audio_recorder_data recorder;
    dg_live_data live; // one socket for the conversation, closed when it ends
    live.on_words = show_heard_words;
    if (!conversation_can_start(settings, session, recorder)) {
        std::fflush(stdout);
        return exit_usage;
    }
    std::uint32_t answers = 0;
    int failed_in_a_row = 0;
    std::vector<std::int16_t> interrupting; // the words that cut the last answer short
    for (std::uint32_t number = 1;; ++number) {
        session.timings.clear(); // only the last turn's are reported
        turn_data turn(settings, session);
        turn.recorder = &recorder;
        std::vector<std::int16_t> heard_before = std::move(interrupting);
        interrupting.clear();
        if (!heard_before.empty())
            turn.heard_before = &heard_before;
        if (settings.stream)
            turn.live = &live;
        turn.eager = turn.live != nullptr && settings.eager;
        turn.conversation = &history.conversation;
        turn.closing_phrases = &settings.stop_phrases;
        utils_console_forget_diagnostic();
        bool completed = run_stages(turn, nullptr, -1);
        std::fflush(stdout);
        if (completed && !utils_interrupted())
            completed = keep_exchange(settings, history, turn);
        turn_ends(turn, completed, number);
        if (int signal_number = utils_interrupted()) {
            if (signal_number != SIGINT || !turn.listened) {
                std::fputs(msg::interrupted, stderr);
                return 128 + signal_number;
            }
            // Ctrl-C stopped the answer: what was heard of it stays in the conversation.
            utils_clear_interrupt();
            if (turn.answer && turn.first_sample_at)
                keep_exchange(settings, history, turn);
            continue;
        }
        if (turn.silent || turn.closing)
            return exit_completed;
        if (turn.barged_in) {
            // What was heard of the answer stays in the conversation; the words that cut it
            // short begin the next question.
            if (turn.answer && !keep_exchange(settings, history, turn) &&
                ++failed_in_a_row >= failed_turns_before_giving_up)
                return exit_stage_failed;
            interrupting = std::move(turn.interrupting);
            if (++answers == settings.max_turns)
                return exit_completed;
            continue;
        }
        if (!completed) {
            if (++failed_in_a_row >= failed_turns_before_giving_up)
                return exit_stage_failed;
            continue;
        }
        if (settings.timings)
            report_timings(turn);
        failed_in_a_row = 0;
        if (++answers == settings.max_turns)
            return exit_completed;
    }
}

int run(int argc, char **argv)
{
    settings_parse_data parsed = settings_parse(argc, argv);
    const settings_data &settings = parsed.settings;
    switch (parsed.action) {
    case settings_action::usage_error:
        return exit_usage;
    case settings_action::help:
        std::fputs(settings_usage(), stdout);
        return exit_completed;
    case settings_action::version:
        std::printf(msg::version, VOICEQA_VERSION);
        return exit_completed;
    case settings_action::list_devices:
        audio_show_library_errors(settings.verbose);
        return audio_list_devices() == 0 ? exit_completed : exit_stage_failed;
    case settings_action::check:
        return check_run(settings);
    case settings_action::run:
        break;
    }

    // A history file that cannot be used is refused before anything else happens.
    history_run_data history;
    if (!load_history(settings, history))
        return exit_usage;

    // A bad question file is a usage error: found before any device or request.
    wav_input_data input;
    if (settings.input_path) {
        input = wav_open_input(*settings.input_path);
        if (!input.problem.empty()) {
            std::fprintf(stderr, msg::bad_input_file, settings.input_path->c_str(),
                         input.problem.c_str());
            std::fputs(msg::usage_hint, stderr);
            return exit_usage;
        }
    }

    // A key that no service would take is refused before anything is recorded; both are
    // checked, so one run names every key to mend.
    const bool speech_key_clean = utils_key_is_clean("DEEPGRAM_API_KEY");
    const bool model_key_clean = utils_key_is_clean("ANTHROPIC_API_KEY");
    if (!speech_key_clean || !model_key_clean)
        return exit_stage_failed;

    std::optional<output_target_data> output;
    if (settings.output_path) {
        output = check_output(*settings.output_path);
        if (!output) {
            std::fputs(msg::usage_hint, stderr);
            return exit_usage;
        }
    }

    // With the audio on standard output, the running account moves to standard error.
    int audio_fd = -1;
    if (settings.output_path && *settings.output_path == "-") {
        if (utils_console().stdout_closed) {
            std::fprintf(stderr, msg::output_failed, "-", std::strerror(EBADF));
            return exit_stage_failed;
        }
        std::fflush(stdout);
        audio_fd = ::dup(STDOUT_FILENO);
        if (audio_fd < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
            std::fprintf(stderr, msg::output_failed, "-", std::strerror(errno));
            return exit_stage_failed;
        }
        utils_console_follow_stdout();
    }

    // A conversation shows what quiet mode shows: the questions, the answers, the errors.
    utils_console().quiet = settings.quiet || settings.conversation;
    utils_console().verbose = settings.verbose;
    utils_console().conversation = settings.conversation;
    audio_show_library_errors(settings.verbose);
    utils_install_interrupt_handlers();
    // A peer that closes mid-upload must fail the exchange, not kill the process.
    std::signal(SIGPIPE, SIG_IGN);
    // For a script: the reports alone on standard output. For a person at a terminal: the
    // live status line, and the keys when asked for.
    if (settings.json && !report_start())
        return exit_stage_failed;
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
        return exit_stage_failed;
    const bool live_status = settings.live_status && !settings.quiet && !settings.json;
    if (settings.json || (live_status && ::isatty(STDERR_FILENO) && std::getenv("TERM")))
        utils_console_watch_stderr();
    status_scope_data status_line;
    status_start(live_status);
    keys_scope_data keys;
    // Without the status line's prompt, one line says which keys to press (unless quiet).
    if (settings.push_to_talk && !settings.text && !settings.input_path)
        keys_open(!status_shown() && !settings.quiet);

    int status = settings.conversation ? run_conversation(settings, history)
                                       : run_turn(settings, settings.input_path ? &input : nullptr,
                                                  output ? &*output : nullptr, audio_fd, history);
    if (!report_finish() && status == exit_completed)
        status = exit_stage_failed;
    curl_global_cleanup();
    if (audio_fd >= 0)
        ::close(audio_fd);
    return status;
}

} // namespace

int main(int argc, char **argv)
{
    utils_console_open();
    int status = exit_stage_failed;
    try {
        status = run(argc, argv);
    } catch (const std::bad_alloc &) {
        std::fputs(msg::out_of_memory, stderr);
    }
    // Frees alsa-lib's cached configuration so leak checkers see a clean exit.
    snd_config_update_free_global();
    // A result that never reached standard output is a failed run, whatever came before.
    if (!utils_console_close() && status == exit_completed)
        status = exit_stage_failed;
    return status;
}
