// The turn on the console: its phases on the live status line, and the earcons.
#include "app/turn_console.hpp"

#include "audio/playback.hpp"
#include "console/account.hpp"
#include "console/status_line.hpp"

#include <cstring>
#include <vector>

void console_turn_display::phase(turn_phase phase)
{
    switch (phase) {
    case turn_phase::waiting:
        status_waiting();
        break;
    case turn_phase::listening: {
        const bool fixed_window = !settings_.stop_on_silence && !settings_.push_to_talk;
        status_listening(fixed_window ? settings_.seconds : 0, settings_.push_to_talk);
        break;
    }
    case turn_phase::transcribing:
        status_transcribing();
        break;
    case turn_phase::thinking:
        status_thinking();
        break;
    case turn_phase::idle:
        status_idle();
        break;
    }
}

void console_turn_display::stage(const char *stage)
{
    if (std::strcmp(stage, "transcription") == 0)
        status_transcribing();
    else if (std::strcmp(stage, "answer") == 0)
        status_thinking();
    else if (std::strcmp(stage, "speech") == 0)
        status_fetching_speech(); // written to a file, that is all there is of it
    else if (std::strcmp(stage, "playback") == 0)
        status_speaking();
}

void console_turn_display::cue(earcon_kind kind)
{
    if (!settings_.beep)
        return;
    const std::vector<std::int16_t> samples = earcon_samples(kind);
    failure why;
    audio_play_cue(samples.data(), samples.size(), settings_.playback_device, why);
    account_failure(why); // the turn goes on without it
}
