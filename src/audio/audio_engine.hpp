// The audio thread of an answer that is listened over: while it plays, one thread owns the
// speaker and the microphone and drives both period by period, feeding the speaker from a queue,
// cancelling the echo from what the microphone hears and listening for the user.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <alsa/asoundlib.h>

// What the audio thread tells the answer's loop (bits of audio_engine_take_events).
inline constexpr unsigned audio_engine_barge_in = 1u << 0; // the user spoke; the sound stopped
inline constexpr unsigned audio_engine_underrun = 1u << 1; // the speaker ran dry, and goes on
inline constexpr unsigned audio_engine_drained = 1u << 2;  // all queued audio has played
inline constexpr unsigned audio_engine_failed = 1u << 3;   // the speaker failed: it was dropped
inline constexpr unsigned audio_engine_cleaned = 1u << 4;  // cleaned sound waits to be taken

struct audio_engine_state; // shared with the thread, behind this wall
struct audio_engine_state_free {
    void operator()(audio_engine_state *state) const noexcept;
};

// A running audio thread; released (stopped, joined) on every path.
struct audio_engine_data {
    std::unique_ptr<audio_engine_state, audio_engine_state_free> state;
};

// What the audio thread did, once stopped.
struct audio_engine_result_data {
    bool heard = false;               // the user spoke over the answer
    std::vector<std::int16_t> words;  // from the pre-roll on, contiguous, once heard
    std::uint64_t played_at_stop = 0; // frames that had left the speaker when it stopped
    std::uint64_t frames_written = 0; // to the speaker
    bool drained = false;             // the speaker played out all it was given
    int speaker_status = 0;           // the speaker's failure, negative; 0 when none
    double work_s = 0;                // processor time of the thread
    double wall_s = 0;                // how long it ran
    std::optional<int> room_delay_ms; // as the canceller measured it
    // How loud the echo came back against what was played, and how much of it was taken off
    // (dB), as the detector measured them.
    std::optional<double> echo_coupling_db;
    std::optional<double> echo_cancellation_db;
    std::optional<std::chrono::steady_clock::time_point> first_sample_at;
    std::vector<std::int16_t> cleaned; // kept and not yet taken (audio_engine_take_cleaned)
    bool cleaned_lost = false;         // some was not kept: what was taken is not all of it
    // Heard by another ear (audio_engine_user_spoke): `words` begin where the cleaned sound
    // ends.
    bool heard_elsewhere = false;
};

// Starts the thread on the open, stopped capture device (borrowed: nobody else touches it until
// audio_engine_stop); false, with nothing printed, when the device, the canceller or the thread
// cannot, and the answer then plays as always. With `keep_cleaned` the microphone's sound, once
// cleaned of the echo, is kept for audio_engine_take_cleaned, frame after frame from the start.
bool audio_engine_start(audio_engine_data &engine, snd_pcm_t *capture, bool keep_cleaned = false);

// Readable while events wait to be taken: for the answer's loop to poll on.
int audio_engine_fd(const audio_engine_data &engine);

// Hands the thread the open, configured playback device (borrowed as the capture device is);
// it starts the sound once `cushion_frames` are queued, or all are.
void audio_engine_attach_speaker(audio_engine_data &engine, snd_pcm_t *playback,
                                 std::uint64_t cushion_frames);

// Queues frames of S16_LE audio for the speaker, in play order; returns how many fit.
std::uint64_t audio_engine_queue(audio_engine_data &engine, const char *bytes,
                                 std::uint64_t frames);

// Nothing more will be queued: once it has played out the thread says it is drained.
void audio_engine_all_queued(audio_engine_data &engine);

// The events since the last call (audio_engine_* bits); clears them.
unsigned audio_engine_take_events(audio_engine_data &engine);

// Appends the cleaned sound kept since the last call, in order; false once some had to be let
// go (the loop took too long), after which no more is kept.
bool audio_engine_take_cleaned(audio_engine_data &engine, std::vector<std::int16_t> &out);

// A second opinion for the detector: another ear heard speech begin at this cleaned frame
// (counted from the first the thread cleaned).
void audio_engine_speech_heard(audio_engine_data &engine, std::uint64_t cleaned_frame);

// Frames that had left the speaker when the thread last looked.
std::uint64_t audio_engine_played(const audio_engine_data &engine);

// Another ear is sure the user spoke over the answer: the sound stops as for a barge-in and the
// microphone goes on recording the question, from where the cleaned sound ends.
void audio_engine_user_spoke(audio_engine_data &engine);

// Stops the thread and gives both devices back: the speaker dropped when `drop` (else it
// holds what is left to drain), the microphone stopped unless the user was heard (it then goes
// on recording the question, and what it recorded so far is in `words`).
audio_engine_result_data audio_engine_stop(audio_engine_data &engine, bool drop);
