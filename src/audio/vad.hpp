// Voice-activity detection: tells when a speaker has started and then stopped talking.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// Frames at the start of the stream that measure the room's noise floor (200 ms).
inline constexpr unsigned vad_calibration_frames = 10;

enum class vad_state { listening, speech, ended };

// Detector state, all plain fields; set up by vad_init.
struct vad_data {
    unsigned frame_samples = 0; // samples in one 20 ms frame
    unsigned end_frames = 0;    // frames of silence after speech that end it
    double highpass_pole = 0.0; // of the one-pole high-pass filter in front of the levels
    double highpass_in = 0.0;   // last input and output of that filter
    double highpass_out = 0.0;
    bool primed = false;      // highpass_in holds a real sample
    double frame_power = 0.0; // sum of squares of the partial frame so far
    unsigned frame_filled = 0;
    std::uint64_t samples_seen = 0;
    std::array<double, vad_calibration_frames> calibration{}; // frame levels, dBFS
    unsigned calibrated = 0;                                  // frames measured so far
    double noise_floor_db = 0.0;
    unsigned voiced_run = 0; // consecutive frames above the threshold in force
    unsigned quiet_run = 0;  // frames since the last speech frame
    bool heard = false;
    std::uint64_t speech_end = 0;
    vad_state state = vad_state::listening;
};

// Starts a detector for mono S16_LE audio at `sample_rate`, ending after `silence_ms` of
// silence that follows speech.
void vad_init(vad_data &vad, unsigned sample_rate, unsigned silence_ms);

// Feeds the next samples (any count; keeps a partial 20 ms frame across calls); returns the
// state after them. Once ended, it stays ended.
vad_state vad_feed(vad_data &vad, const std::int16_t *samples, std::size_t count);

// Whether any speech has been heard so far.
bool vad_heard_speech(const vad_data &vad);

// How long the speaker has been silent after speech, in milliseconds: 0 while speaking, before
// any speech, and once ended.
unsigned vad_silence_after_speech_ms(const vad_data &vad);

// Sample index (from the start of the stream) where the last speech frame ended, for
// measuring; 0 while no speech has been heard.
std::uint64_t vad_speech_end(const vad_data &vad);
