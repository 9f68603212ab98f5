// An answer's audio on its way to the playback device, piece after piece in play order: each
// piece's WAV header skipped, a byte left over joined to the next chunk, the device started once
// a cushion is queued, and what the user heard when it was cut.
#pragma once

#include "audio/audio_engine.hpp"
#include "audio/playback.hpp"
#include "audio/riff.hpp"
#include "runtime/failure.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Whom the feed tells as it plays.
struct playback_feed_hooks_data {
    // Piece `index` began to reach the device.
    void (*on_began)(void *context, std::size_t index) = nullptr;
    void *context = nullptr;
};

// One piece's audio: received, and how much of it went to the device.
struct playback_piece_data {
    riff_walker_data wav;
    std::string audio;                // received and not yet written to the device
    std::size_t audio_at = 0;         // bytes of `audio` written
    bool complete = false;            // all of its audio has arrived
    bool began = false;               // some of it reached the device
    std::uint64_t first_frame = 0;    // where it begins among the frames written to the device
    std::uint64_t frames_written = 0; // of it, to the device
    std::uint64_t bytes_received = 0; // of its audio, without any header
};

struct playback_feed_data {
    std::string device;
    // While listening, the audio thread drives the device and the feed queues for it.
    audio_engine_data *engine = nullptr;
    playback_feed_hooks_data hooks;
    std::vector<playback_piece_data> pieces;
    std::size_t playing = 0; // the first piece not yet wholly given to the device
    audio_player_data player;
    bool opened = false;
    std::optional<std::chrono::steady_clock::time_point> play_out_by;
};

// What the user heard of the pieces: the first `whole` in full, then `share` (0 to 1) of the
// next one's audio when `cut`.
struct playback_feed_heard_data {
    std::size_t whole = 0;
    bool cut = false;
    double share = 0;
};

// Appends a piece to play after the others. May throw std::bad_alloc.
void playback_feed_add(playback_feed_data &feed);

// Takes bytes of piece `index` as they arrive; false when memory ran out.
bool playback_feed_take(playback_feed_data &feed, std::size_t index, const char *bytes,
                        std::size_t size) noexcept;

// All of piece `index` has arrived.
void playback_feed_complete(playback_feed_data &feed, std::size_t index);

// Drops the pieces from `first` on.
void playback_feed_drop_from(playback_feed_data &feed, std::size_t first);

// Gives the device (or the audio thread) what it can take now of the pieces' audio, in order,
// opening it at the first audio and starting it once the cushion is queued or, with
// `all_pieces` (no piece is still to come), all the audio is in. False when the device failed,
// with the reason in `what`.
bool playback_feed_give(playback_feed_data &feed, bool all_pieces, failure &what);

// Whether audio is waiting for room on the device.
bool playback_feed_waiting(const playback_feed_data &feed);

// Whether the audio thread has played all but the last moment of what it was given (`drained`
// when it said it has), or has had as long as that could take: listening lasts as long as the
// sound.
bool playback_feed_played_out(playback_feed_data &feed, bool drained,
                              std::chrono::steady_clock::time_point now);

// What the user heard once `played` frames had left the device.
playback_feed_heard_data playback_feed_heard(const playback_feed_data &feed, std::uint64_t played);

// Plays out what the device holds (closing it at once when the audio thread has `drained` it);
// returns 0, or the device's negative status with the reason in `what`.
int playback_feed_finish(playback_feed_data &feed, bool drained, failure &what);

// Silences the device now, not after its buffer.
void playback_feed_silence(playback_feed_data &feed);
