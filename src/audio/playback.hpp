// Playing S16_LE mono 48 kHz audio through an ALSA playback device: the player (open, write,
// start, finish), a whole answer at once, and the short cues.
#pragma once

#include "audio/pcm_handles.hpp"
#include "runtime/cancel.hpp"
#include "runtime/failure.hpp"
#include "runtime/handles.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

// An open playback device being fed S16_LE mono 48 kHz audio.
struct audio_player_data {
    pcm_ptr pcm;
    std::string device;
    std::uint64_t buffer_frames = 0; // as the device configured them
    std::uint64_t period_frames = 0;
    std::uint64_t frames_written = 0;
    std::optional<std::chrono::steady_clock::time_point> first_sample_at;
    const cancel_scope *cancel = nullptr; // once cancelled, it is silenced and stops
};

// Opens, inspects and configures the playback device; returns 0, or the negative status of
// the step that failed, with the reason in `what`.
int audio_player_open(audio_player_data &player, const std::string &device, failure &what);

// Writes whole frames to the device, recovering from underruns; returns 0, or a negative
// status when the device fails (with the reason in `what`) or the turn is interrupted (the
// device is then dropped).
int audio_player_write(audio_player_data &player, const char *buf, std::uint64_t frames,
                       failure &what);

// Writes what the device can take now without waiting for it (a full device that has not
// started is started); returns the frames written, or a negative status as
// audio_player_write does.
std::int64_t audio_player_write_some(audio_player_data &player, const char *buf,
                                     std::uint64_t frames, failure &what);

// Starts a device that holds audio and has not started (it would wait for a full buffer);
// returns 0 or the negative status of the start.
int audio_player_start(audio_player_data &player);

// The frames written and not yet played; 0 when the device cannot say.
std::uint64_t audio_player_queued(audio_player_data &player);

// Waits for the queued audio to play out, for no longer than its length plus 2 s, and
// closes the device; returns 0, or a negative status when it failed to drain (with the
// reason in `what`, unless interrupted).
int audio_player_finish(audio_player_data &player, failure &what);

// Plays a block of S16_LE mono 48 kHz audio through the playback device; returns 0 once it
// has been played out, or a negative status when the device or the writes fail, with the
// reason in `what` unless `cancel` stopped it. Notes when the first sample reached the device,
// if asked.
int audio_play(const char *buf, std::uint64_t byte_count, const std::string &device,
               const cancel_scope *cancel, failure &what,
               std::optional<std::chrono::steady_clock::time_point> *first_sample_at = nullptr);

// Plays a short cue (S16_LE mono 48 kHz samples) through the playback device without a line in
// the running account, nor a word on its opening; returns 0, or a negative status when the
// device fails, with the reason in `what` when it failed once it was playing.
int audio_play_cue(const std::int16_t *samples, std::uint64_t frames, const std::string &device,
                   failure &what);
