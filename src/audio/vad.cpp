// Energy-based voice-activity detection over 20 ms frames against a tracked noise floor.
#include "audio/vad.hpp"

#include "audio/level.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace {

constexpr unsigned frame_ms = 20;
// Frames in a row that start speech: a run of 8 frames spans more than 120 ms of sound
// however it falls across frame edges, so shorter bursts (clicks, knocks) never start it.
constexpr unsigned onset_frames = 8;
// Once talking, a short syllable after a pause still holds the recording open; a lone click
// (one or two frames) does not.
constexpr unsigned resume_frames = 3;
constexpr double onset_margin_db = 12.0; // above the floor, a frame may start speech
constexpr double hold_margin_db = 6.0;   // above the floor, a frame keeps speech going
// Digital silence has no floor to measure, so the floor stops at -80 dBFS, and a frame
// quieter than -60 dBFS never starts speech: no talker into a real microphone is that quiet.
constexpr double lowest_floor_db = -80.0;
constexpr double quietest_onset_db = -60.0;
// The floor falls quickly (a noise that stops) and rises slowly (so trailing speech barely
// lifts it): per-frame smoothing factors, about 0.2 s and 2 s.
constexpr double floor_fall = 0.1;
constexpr double floor_rise = 0.01;
// Below the voice's own pitch: drops a microphone's DC offset, mains hum and room rumble,
// which would otherwise read as a raised floor and hide speech.
constexpr double highpass_hz = 150.0;

// The quieter half of the opening frames, so a word spoken straight away does not become the
// floor.
double floor_from_calibration(const vad_data &vad)
{
    auto levels = vad.calibration;
    std::sort(levels.begin(), levels.end());
    constexpr std::size_t half = vad_calibration_frames / 2;
    double sum = 0.0;
    for (std::size_t i = 0; i < half; ++i)
        sum += levels[i];
    return std::max(sum / half, lowest_floor_db);
}

void track_floor(vad_data &vad, double level)
{
    double factor = level < vad.noise_floor_db ? floor_fall : floor_rise;
    vad.noise_floor_db += factor * (level - vad.noise_floor_db);
    vad.noise_floor_db = std::max(vad.noise_floor_db, lowest_floor_db);
}

void end_frame(vad_data &vad)
{
    double level = level_dbfs_of_power(vad.frame_power, vad.frame_samples);
    vad.frame_power = 0.0;
    vad.frame_filled = 0;

    if (vad.calibrated < vad_calibration_frames) {
        vad.calibration[vad.calibrated++] = level;
        if (vad.calibrated == vad_calibration_frames)
            vad.noise_floor_db = floor_from_calibration(vad);
        return;
    }

    double onset = std::max(vad.noise_floor_db + onset_margin_db, quietest_onset_db);
    double hold = onset - (onset_margin_db - hold_margin_db);
    bool continuing = vad.voiced_run > 0 || vad.state == vad_state::speech;
    bool voiced = level > (continuing ? hold : onset);
    vad.voiced_run = voiced ? vad.voiced_run + 1 : 0;

    if (vad.state == vad_state::listening) {
        if (vad.voiced_run >= onset_frames) {
            vad.state = vad_state::speech;
            vad.heard = true;
            vad.quiet_run = 0;
            vad.speech_end = vad.samples_seen;
        } else if (!voiced) {
            track_floor(vad, level);
        }
        return;
    }

    if (vad.voiced_run >= resume_frames) {
        vad.quiet_run = 0;
        vad.speech_end = vad.samples_seen;
        return;
    }
    // Frames of a run too short to count yet are silence until the run proves itself.
    if (!voiced)
        track_floor(vad, level);
    if (++vad.quiet_run >= vad.end_frames)
        vad.state = vad_state::ended;
}

} // namespace

void vad_init(vad_data &vad, unsigned sample_rate, unsigned silence_ms)
{
    vad = vad_data{};
    vad.frame_samples = std::max(1u, sample_rate * frame_ms / 1000);
    vad.end_frames = std::max(1u, (silence_ms + frame_ms - 1) / frame_ms);
    double rate = std::max(1.0, static_cast<double>(sample_rate));
    vad.highpass_pole = std::clamp(1.0 - 2.0 * std::numbers::pi * highpass_hz / rate, 0.0, 1.0);
}

vad_state vad_feed(vad_data &vad, const std::int16_t *samples, std::size_t count)
{
    std::size_t i = 0;
    if (count > 0 && !vad.primed) {
        // Start the filter on the first sample so a DC offset is not a step.
        vad.highpass_in = samples[0];
        vad.primed = true;
    }
    while (i < count && vad.state != vad_state::ended) {
        // A frame's samples at a time, in locals: this runs for every sample recorded.
        const std::size_t run =
            std::min<std::size_t>(count - i, vad.frame_samples - vad.frame_filled);
        const double pole = vad.highpass_pole;
        double last_in = vad.highpass_in;
        double last_out = vad.highpass_out;
        double power = vad.frame_power;
        for (std::size_t k = i; k < i + run; ++k) {
            const double in = samples[k];
            const double out = in - last_in + pole * last_out;
            last_in = in;
            last_out = out;
            power += out * out;
        }
        vad.highpass_in = last_in;
        vad.highpass_out = last_out;
        vad.frame_power = power;
        vad.samples_seen += run;
        vad.frame_filled += static_cast<unsigned>(run);
        i += run;
        if (vad.frame_filled == vad.frame_samples)
            end_frame(vad);
    }
    return vad.state;
}

bool vad_heard_speech(const vad_data &vad)
{
    return vad.heard;
}

unsigned vad_silence_after_speech_ms(const vad_data &vad)
{
    return vad.state == vad_state::speech ? vad.quiet_run * frame_ms : 0;
}

std::uint64_t vad_speech_end(const vad_data &vad)
{
    return vad.speech_end;
}
