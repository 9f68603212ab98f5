// voiceqa: one spoken question and its spoken answer, from microphone to speaker.
#include "audio.hpp"
#include "deepgram_client.hpp"
#include "handles.hpp"
#include "intelligence.hpp"
#include "messages.hpp"
#include "settings.hpp"

#include <csignal>
#include <cstdio>

namespace {

constexpr int exit_completed = 0;
constexpr int exit_stage_failed = 1;
constexpr int exit_usage = 2;

int run_turn(const settings_data &settings)
{
    auto capture_audio_file = audio_capture(settings.seconds, settings.capture_device);
    file_ptr file(capture_audio_file ? std::fopen(capture_audio_file->c_str(), "rb") : nullptr);
    if (!file) {
        std::fflush(stdout);
        std::fputs(msg::open_capture_failed, stderr);
        return exit_stage_failed;
    }

    auto transcript = dg_transcribe(file.get(), settings);
    if (!transcript) {
        std::fflush(stdout);
        std::fputs(msg::no_transcript, stderr);
        return exit_stage_failed;
    }
    std::printf(msg::transcript_line, transcript->c_str());

    auto ai_answer = ai_ask(*transcript, settings);
    if (!ai_answer)
        return exit_stage_failed;
    std::printf(msg::answer_line, ai_answer->c_str());

    auto tts_response = dg_text_to_speech(*ai_answer, settings);
    if (!tts_response)
        return exit_stage_failed;

    std::fflush(stdout);
    int result = audio_play(tts_response->data.get(), tts_response->size,
                            settings.playback_device);
    if (result != 0) {
        std::fflush(stdout);
        std::fputs(msg::playback_failed, stderr);
        return exit_stage_failed;
    }
    return exit_completed;
}

} // namespace

int main()
{
    auto settings = settings_from_environment();
    if (!settings)
        return exit_usage;

    // A peer that closes mid-upload must fail the exchange, not kill the process.
    std::signal(SIGPIPE, SIG_IGN);
    audio_show_library_errors(false);
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
        return exit_stage_failed;

    int status = run_turn(*settings);

    curl_global_cleanup();
    // Frees alsa-lib's cached configuration so leak checkers see a clean exit.
    snd_config_update_free_global();
    std::fflush(stdout);
    return status;
}
