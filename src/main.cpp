// voiceqa: one spoken question and its spoken answer, from microphone to speaker.
#include "audio.hpp"
#include "deepgram_client.hpp"
#include "handles.hpp"
#include "intelligence.hpp"
#include "messages.hpp"
#include "settings.hpp"
#include "utils.hpp"
#include "wav.hpp"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

// Exit codes: 0 when the work was done, 1 when a stage failed, 2 for bad arguments or an unusable
// question file.
constexpr int exit_completed = 0;
constexpr int exit_stage_failed = 1;
constexpr int exit_usage = 2;

// Reports in verbose mode how long a stage took.
class stage_timer {
  public:
    explicit stage_timer(const char *stage) : stage_(stage) {}
    stage_timer(const stage_timer &) = delete;
    stage_timer &operator=(const stage_timer &) = delete;
    // Reporting from the destructor times a stage on early returns too. The enclosing scope
    // therefore decides what is measured.
    ~stage_timer()
    {
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - start_;
        utils_verbose(msg::stage_time, stage_, took.count());
    }

  private:
    // Only the pointer is kept, so the name must outlive the timer; the callers here pass string
    // literals.
    const char *stage_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// Ignores case: "A.WAV" matches, while "wav" is too short. The cast to unsigned char is needed
// because tolower is undefined for negative values other than EOF.
bool ends_with_wav(const std::string &path)
{
    if (path.size() < 4)
        return false;
    std::string tail = path.substr(path.size() - 4);
    for (char &c : tail)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return tail == ".wav";
}

// The question: typed, or transcribed from a given file or from a recording.
std::optional<std::string> question_of(const settings_data &settings, wav_input_data *input)
{
    if (settings.text)
        return settings.text;

    file_ptr file;
    dg_audio_source_data source;
    if (input != nullptr) {
        // The file is moved out of input, so an input serves one question.
        file = std::move(input->file);
        source = {input->sample_rate, input->channels, input->data_offset, input->data_size};
    } else {
        // This timer ends with the branch, before the one for transcription starts. A failed
        // capture and a failed fopen both leave file empty and meet in the check below.
        stage_timer timer("recording");
        auto capture_audio_file = audio_capture(settings.seconds, settings.capture_device);
        if (capture_audio_file)
            file.reset(std::fopen(capture_audio_file->c_str(), "rb"));
    }
    if (!file) {
        // Standard output may be buffered; flushing it keeps the earlier account ahead of the
        // error when both go to the same place.
        std::fflush(stdout);
        std::fputs(msg::open_capture_failed, stderr);
        return std::nullopt;
    }

    stage_timer timer("transcription");
    auto transcript = dg_transcribe(file.get(), settings, source);
    if (!transcript) {
        std::fflush(stdout);
        std::fputs(msg::no_transcript, stderr);
        return std::nullopt;
    }
    std::printf(msg::transcript_line, transcript->c_str());
    return transcript;
}

// Hands the answer audio to the speaker, or to the output file.
bool deliver(const settings_data &settings, const curl_response_data &audio, int audio_fd)
{
    std::fflush(stdout);
    if (!settings.output_path) {
        stage_timer timer("playback");
        int result = audio_play(audio.data.get(), audio.size, settings.playback_device);
        if (result != 0) {
            std::fflush(stdout);
            std::fputs(msg::playback_failed, stderr);
            return false;
        }
        return true;
    }
    const std::string &path = *settings.output_path;
    utils_account(msg::writing_audio, static_cast<int>(audio.size), path.c_str());
    // For "-", descriptor 1 already points to standard error, so the audio goes to the descriptor
    // saved by run. It is duplicated because closing the stream closes its descriptor, and run
    // closes audio_fd itself.
    file_ptr out(path == "-" ? ::fdopen(::dup(audio_fd), "wb") : std::fopen(path.c_str(), "wb"));
    bool written = out && wav_write_output(out.get(), audio.data.get(), audio.size,
                                           ends_with_wav(path));
    // Buffered bytes may reach the disk only at fclose, so a full disk can first show here.
    // release hands the stream over, so that it is not closed a second time.
    if (written && std::fclose(out.release()) != 0)
        written = false;
    if (!written)
        std::fprintf(stderr, msg::output_failed, path.c_str(), std::strerror(errno));
    return written;
}

// Runs the stages in order, question, answer, speech, delivery, and stops at the first that fails.
// The inner blocks end each timer before the next stage begins. The answer is printed before
// synthesis, so it can be read even if no speech comes.
int run_turn(const settings_data &settings, wav_input_data *input, int audio_fd)
{
    auto question = question_of(settings, input);
    if (!question)
        return exit_stage_failed;

    std::optional<std::string> ai_answer;
    {
        stage_timer timer("answer");
        ai_answer = ai_ask(*question, settings);
    }
    if (!ai_answer)
        return exit_stage_failed;
    std::printf(msg::answer_line, ai_answer->c_str());

    std::optional<curl_response_data> tts_response;
    {
        stage_timer timer("speech synthesis");
        tts_response = dg_text_to_speech(*ai_answer, settings);
    }
    if (!tts_response)
        return exit_stage_failed;
    return deliver(settings, *tts_response, audio_fd) ? exit_completed : exit_stage_failed;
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
    case settings_action::run:
        break;
    }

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

    // With the audio on standard output, the running account moves to standard error.
    int audio_fd = -1;
    if (settings.output_path && *settings.output_path == "-") {
        // Text already buffered belongs to the old standard output and must leave before
        // descriptor 1 changes. The dup must also come before the dup2, which would otherwise drop
        // the last hold on the audio's destination.
        std::fflush(stdout);
        audio_fd = ::dup(STDOUT_FILENO);
        if (audio_fd < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
            std::fprintf(stderr, msg::output_failed, "-", std::strerror(errno));
            return exit_stage_failed;
        }
    }

    utils_console().quiet = settings.quiet;
    utils_console().verbose = settings.verbose;
    audio_show_library_errors(settings.verbose);
    // A peer that closes mid-upload must fail the exchange, not kill the process.
    std::signal(SIGPIPE, SIG_IGN);
    // Must come before the turn's first libcurl use, and the cleanup after its last. run_turn has
    // destroyed its own handles by the time it returns.
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
        return exit_stage_failed;

    // Declared in the function's own scope, so the total is reported as run returns, after the
    // cleanup.
    stage_timer timer("turn");
    int status = run_turn(settings, settings.input_path ? &input : nullptr, audio_fd);
    curl_global_cleanup();
    if (audio_fd >= 0)
        ::close(audio_fd);
    return status;
}

} // namespace

int main(int argc, char **argv)
{
    // All the work sits in run so that its locals, the timer and input among them, are gone before
    // the steps below.
    int status = run(argc, argv);
    // Frees alsa-lib's cached configuration so leak checkers see a clean exit.
    snd_config_update_free_global();
    std::fflush(stdout);
    return status;
}
