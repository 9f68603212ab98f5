// Listening while the answer plays: the capture device keeps recording, the speaker's echo is
// cancelled from what it hears, and a user who starts talking over the answer is noticed.
#pragma once

#include "audio/echo_canceller.hpp"

#include <alsa/asoundlib.h>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

// Frames of cleaned sound kept from before the onset: the first syllable starts the question.
inline constexpr std::size_t barge_in_preroll_frames = 50; // 500 ms in 10 ms frames

// Echo frames over which the least the canceller takes off the echo is judged: half a second.
inline constexpr std::size_t barge_in_removed_frames = 50;
// And over which what the linear model's uncertainty leaves unexplained of it: a second.
inline constexpr std::size_t barge_in_unexplained_frames = 100;

struct barge_in_data {
    snd_pcm_t *capture = nullptr; // borrowed from the recorder; running while the answer plays
    echo_canceller_data canceller;
    std::vector<std::int16_t> far_partial; // written to the speaker, short of a frame
    std::vector<std::int16_t> near;        // read from the microphone, not yet a whole frame
    std::vector<std::int16_t> read_buffer;
    std::array<std::int16_t, echo_frame_samples> last_heard{}; // the last frame, as heard
    // The last second of cleaned sound, frame by frame, for the pre-roll.
    std::vector<std::array<std::int16_t, echo_frame_samples>> recent;
    std::uint64_t near_frames = 0;               // cleaned frames so far
    std::uint64_t far_frames = 0;                // frames given to the canceller, silence included
    std::uint64_t played_frames = 0;             // of them, frames the answer gave
    std::optional<std::uint64_t> sound_began_at; // the near frame when the answer first sounded
    double floor_db = -90.0;                     // the room's noise after cancellation
    double residue_db = -40.0;                   // the loudest of it lately, decaying
    double heard_floor_db = -90.0;               // the room's noise as the microphone hears it
    // How loud the echo comes back against what was played (dB), measured on frames that held
    // no more than echo; the far end's loudness times it is the echo a frame can hold.
    double coupling_db = 0;
    // The same band by band, and the microphone's noise in each band.
    spectrum_powers band_coupling_db{};
    spectrum_powers band_floor_db{};
    spectrum_powers heard_bands{}; // the last frame's, as heard
    bool bands_coupled = false;
    bool stood_out = false;                    // the last frame stood out of the echo band by band
    std::uint64_t coupling_frames = 0;         // frames it was measured on
    double far_peak_db = -120.0;               // the far end's loudest lately, decaying
    std::optional<std::uint64_t> turned_up_at; // the near frame where the coupling jumped
    std::optional<std::uint64_t> refit_at;     // and where that was the room turned up
    unsigned louder_frames = 0; // loud far frames in a row whose echo came back louder
    double least_louder_db = 0; // by at least this much
    double removed_db = 0;      // what the canceller took off such frames, on average
    // What it took off the last of them, and the least of that but the odd frame.
    std::array<double, barge_in_removed_frames> removed_recent{};
    std::uint64_t removed_seen = 0;
    double least_removed_db = 0;
    double median_removed_db = 0;
    std::uint64_t removed_frames = 0;
    // What the linear model of the echo took off the last frames of echo alone, and the median.
    std::array<double, barge_in_removed_frames> model_removed_recent{};
    std::uint64_t model_removed_seen = 0;
    double model_removed_db = 0;
    double model_floor_db = -130.0; // the least of what it leaves, as the floors above
    // What its uncertainty left unexplained of the last frames of echo alone.
    std::array<double, barge_in_unexplained_frames> model_unexplained_recent{};
    std::uint64_t model_unexplained_seen = 0;
    bool model_unexplained_last = false;          // the frame before was more than it explains
    std::optional<std::uint64_t> model_louder_at; // where the room grew louder than it knew
    std::uint32_t clear = 0;         // of them, which came through the canceller nearly whole
    std::uint32_t voiced = 0;        // of the last frames, newest lowest: which held speech
    std::uint32_t model_voiced = 0;  // of them, which the linear model of the echo took for a voice
    std::uint32_t alike = 0;         // of them, which were louder than the echo in every band alike
    std::uint64_t onset_frame = 0;   // where the run began
    bool heard = false;              // the user spoke over the answer
    std::vector<std::int16_t> words; // from the pre-roll on, once heard
    bool failed = false;             // the capture device failed: listening stopped
    // The speech service's ear, when it hears the cleaned sound too: the cleaned frame where it
    // last heard speech begin. For a stretch that began there, the 170 ms count from it.
    std::optional<std::uint64_t> service_onset;
    // Given each cleaned frame as it is made (on the thread that listens), for the service.
    void (*on_cleaned)(void *context, const std::int16_t *frame) noexcept = nullptr;
    void *cleaned_context = nullptr;
    bool ready = false;      // the canceller and the detector are set up
    bool echo_known = false; // the canceller has fitted the room once
};

// Starts listening on the recorder's open capture device while the answer plays; false (with
// nothing printed) when the device or the canceller cannot, and the answer then plays as
// always.
bool barge_in_begin(barge_in_data &barge, snd_pcm_t *capture);

// Sets up the canceller and the detector alone, with no device: sound made elsewhere can be
// judged (barge_in_hear); false when the canceller cannot be had.
bool barge_in_open(barge_in_data &barge);

// Notes frames written to the speaker, in play order: the far end of the echo.
void barge_in_played(barge_in_data &barge, const char *bytes, std::uint64_t frames);

// Takes what the microphone recorded since the last call, cleans it of the echo and looks for
// speech; true once the user has spoken over the answer. `playback` is the speaker (null
// before it is open).
bool barge_in_listen(barge_in_data &barge, snd_pcm_t *playback);

// Cleans and judges the whole frames in `near`, the speaker holding `speaker_delay` frames not
// yet heard while `sounding`; true once the user has spoken over the answer.
bool barge_in_hear(barge_in_data &barge, std::int64_t speaker_delay, bool sounding);

// The room's echo as the detector measured it on frames that held no more: how loud it came
// back against what was played, and how much of it the canceller took off, in dB; nothing
// before it was measured.
std::optional<double> barge_in_coupling_db(const barge_in_data &barge);
std::optional<double> barge_in_cancellation_db(const barge_in_data &barge);

// Keeps recording into `words` after the user was heard, until the next question takes over.
void barge_in_keep_listening(barge_in_data &barge);

// Stops listening: the capture device is stopped unless the user was heard (it then goes on
// recording the question).
void barge_in_end(barge_in_data &barge);
