// Echo cancellation: removes from the microphone's signal what the speaker played into the room,
// so the program can listen while it talks.
#pragma once

#include "audio/echo_model.hpp"
#include "audio/spectrum.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

// The canceller works in 10 ms frames of S16_LE mono 48 kHz audio.
inline constexpr std::size_t echo_frame_samples = 480;

// How many samples a cleaned frame lags the microphone's: the library's band split and merge.
// Audio that goes on uncleaned after cleaned frames starts this far back, or it skips as much.
inline constexpr std::size_t echo_canceller_lag_samples = 382;

struct echo_canceller_engine; // the library's processor and the far frames, behind this wall
struct echo_canceller_engine_deleter {
    void operator()(echo_canceller_engine *engine) const noexcept;
};

struct echo_canceller_data {
    std::unique_ptr<echo_canceller_engine, echo_canceller_engine_deleter> engine;
};

// Sets up the canceller; false when the library refuses (nothing is then cancelled).
bool echo_canceller_open(echo_canceller_data &canceller);

// The next frame written to the speaker, in play order: what the echo will be made of.
void echo_canceller_far(echo_canceller_data &canceller, const std::int16_t *frame);

// Cleans the next microphone frame in place. `delay_ms` is how long the devices say lies
// between a far frame given now and the capture of the sound it makes (what the speaker holds
// plus what the microphone holds); the room's own delay is measured here.
void echo_canceller_near(echo_canceller_data &canceller, std::int16_t *frame, int delay_ms);

// The room's delay beyond what the devices report, in ms, once it has been measured (after
// some 0.4 s of played sound); until then the echo is not yet cancelled.
std::optional<int> echo_canceller_room_delay_ms(const echo_canceller_data &canceller);

// Whether the room's delay has been measured and the filter has had time to fit it since it
// last changed (1.2 s): from then on, what is left of the echo is faint.
bool echo_canceller_settled(const echo_canceller_data &canceller);

// How loud the far end was that the echo in the last cleaned frame comes from, in dBFS: the
// frames about the room's delay (any a room may take, until it is measured), dying away after
// as a room's tail does; -120 when nothing sounded.
double echo_canceller_far_dbfs(const echo_canceller_data &canceller);

// The same, band by band: what the echo in the last cleaned frame can hold at each frequency.
const spectrum_powers &echo_canceller_far_bands(const echo_canceller_data &canceller);

// How the last frame heard stood against the linear model of the room's echo, which runs
// beside the canceller from the first frame (and starts anew when the room's delay is found,
// or moves, far from where it was taken to be).
std::optional<echo_model_levels> echo_canceller_model_levels(const echo_canceller_data &canceller);
