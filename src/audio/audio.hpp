// Sound device layer: recording from and playing through ALSA PCM devices.
#pragma once

#include "audio/pcm_handles.hpp"
#include "runtime/handles.hpp"

#include <poll.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The file a recording is written to, in the working directory.
inline constexpr char audio_capture_file[] = "output.pcm";

// What to record from where, and when to stop.
struct audio_capture_options_data {
    std::uint32_t seconds = 5; // the whole window, or the longest recording on silence
    std::string device = "hw:3";
    bool stop_on_silence = false;
    unsigned silence_ms = 700;
    // Given each piece of audio as soon as it is recorded (live transcription).
    void (*on_audio)(void *context, const std::int16_t *samples,
                     std::size_t count) noexcept = nullptr;
    void *audio_context = nullptr;
    // Called with each block of samples recorded; false ends the recording there.
    bool (*on_samples)(void *context, const std::int16_t *samples,
                       std::size_t frames) noexcept = nullptr;
    void *context = nullptr;
    // Sound already heard that begins the recording (the words that interrupted an answer);
    // the recorder's device is then still running, and goes on from there.
    const std::vector<std::int16_t> *heard_before = nullptr;
    // Told after each piece how long the speaker has been silent after speech (0 while
    // speaking), for answering during a pause.
    void (*on_silence)(void *context, unsigned silent_ms) noexcept = nullptr;
    // Waits up to `timeout_ms` for the device's descriptors, doing other work meanwhile (an
    // answer asked early), and sets their revents as poll(2) would; poll(2) when unset.
    void (*wait_hook)(void *context, pollfd *fds, unsigned count,
                      int timeout_ms) noexcept = nullptr;
    // The recording is put in place under its name while the turn goes on, when nothing
    // waits for it (the transcript comes live); audio_recording_saved says how it went.
    bool save_in_background = false;
};

// A recording being put in place under its name on a thread of its own.
struct audio_saving_data;
struct audio_saving_free {
    void operator()(audio_saving_data *saving) const noexcept; // waits for it first
};

// A finished recording.
struct audio_recording_data {
    std::string path;
    file_ptr file; // the recording as written, at its start; never reopened by name
    std::uint64_t frames = 0;
    bool heard_speech = false;          // as the voice detector judged
    std::uint64_t speech_end_frame = 0; // where speech ended; `frames` when none was heard
    std::chrono::steady_clock::time_point ended_at;
    std::unique_ptr<audio_saving_data, audio_saving_free> saving; // while saved in the background
};

// Waits for a recording saved in the background to be in place; false after saying why it
// could not be. True at once for one saved before it was returned.
bool audio_recording_saved(audio_recording_data &recording);

// A capture device kept open from one recording to the next, as a conversation keeps it.
struct audio_recorder_data {
    pcm_ptr pcm;
    std::string device;
};

// Opens, inspects and configures the capture device for recordings to come; false, with the
// message printed, when it cannot.
// `buffer_frames` is how much the device may hold unread (it chooses the nearest it can).
bool audio_recorder_open(audio_recorder_data &recorder, const std::string &device,
                         std::uint32_t buffer_frames = 4096);

// Records S16_LE mono 48 kHz audio from the capture device into the capture file (replaced
// only once the recording is complete) and returns it, or nothing, with the reason printed,
// when the device or the file fails. An interrupt ends the recording early with what was
// recorded. With a recorder, its open device is used (or opened) and kept, stopped, for the
// next recording.
std::optional<audio_recording_data> audio_capture(const audio_capture_options_data &options,
                                                  audio_recorder_data *recorder = nullptr);

// An open playback device being fed S16_LE mono 48 kHz audio.
struct audio_player_data {
    pcm_ptr pcm;
    std::string device;
    std::uint64_t buffer_frames = 0; // as the device configured them
    std::uint64_t period_frames = 0;
    std::uint64_t frames_written = 0;
    std::optional<std::chrono::steady_clock::time_point> first_sample_at;
};

// Opens, inspects and configures the playback device; returns 0, or the negative status of
// the step that failed, with its message printed.
int audio_player_open(audio_player_data &player, const std::string &device);

// Writes whole frames to the device, recovering from underruns; returns 0, or a negative
// status when the device fails or the turn is interrupted (the device is then dropped).
int audio_player_write(audio_player_data &player, const char *buf, std::uint64_t frames);

// Writes what the device can take now without waiting for it (a full device that has not
// started is started); returns the frames written, or a negative status as
// audio_player_write does.
std::int64_t audio_player_write_some(audio_player_data &player, const char *buf,
                                     std::uint64_t frames);

// Starts a device that holds audio and has not started (it would wait for a full buffer);
// returns 0 or the negative status of the start.
int audio_player_start(audio_player_data &player);

// The frames written and not yet played; 0 when the device cannot say.
std::uint64_t audio_player_queued(audio_player_data &player);

// Waits for the queued audio to play out, for no longer than its length plus 2 s, and
// closes the device; returns 0, or a negative status when it failed to drain.
int audio_player_finish(audio_player_data &player);

// Plays a block of S16_LE mono 48 kHz audio through the playback device; returns 0 once it
// has been played out, or a negative status when the device or the writes fail. Notes when
// the first sample reached the device, if asked.
int audio_play(const char *buf, std::uint64_t byte_count, const std::string &device = "default",
               std::optional<std::chrono::steady_clock::time_point> *first_sample_at = nullptr);

// Plays a short cue (S16_LE mono 48 kHz samples) through the playback device without a line in
// the running account; returns 0, or a negative status when the device fails.
int audio_play_cue(const std::int16_t *samples, std::uint64_t frames, const std::string &device);

// Lists the capture and playback PCM devices ALSA knows, with their descriptions, on
// standard output; returns 0, or a negative status when ALSA cannot list them.
int audio_list_devices();

// Keeps alsa-lib's own error lines off standard error unless `show` is set.
void audio_show_library_errors(bool show);

// Opens the device without waiting for another program to let it go, sets it up for S16_LE mono
// 48 kHz as a recording or a playback would, and closes it; returns nothing when it accepted
// that, else what went wrong. Prints nothing.
std::optional<std::string> audio_probe(const std::string &device, bool capture);
