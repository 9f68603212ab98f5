// Recording from an ALSA capture device into the recording's file, with a recorder that a
// conversation keeps open from one recording to the next.
#pragma once

#include "audio/capture_file.hpp"
#include "audio/pcm_handles.hpp"
#include "runtime/cancel.hpp"
#include "runtime/failure.hpp"
#include "runtime/handles.hpp"

#include <poll.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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
    // Told, as it happens, of what went wrong without ending the recording (the device gave up
    // part way), so it can be shown before what follows; when unset, audio_capture's `what`
    // keeps it.
    void (*on_failure)(void *context, const failure &what) noexcept = nullptr;
    // Sound already heard that begins the recording (the words that interrupted an answer);
    // the recorder's device is then still running, and goes on from there.
    const std::vector<std::int16_t> *heard_before = nullptr;
    // Told after each piece how long the speaker has been silent after speech (0 while
    // speaking), for answering during a pause; false ends the recording there, the speaker
    // judged to have finished sooner than `silence_ms` would say.
    bool (*on_silence)(void *context, unsigned silent_ms) noexcept = nullptr;
    // Waits up to `timeout_ms` for the device's descriptors, doing other work meanwhile (an
    // answer asked early), and sets their revents as poll(2) would; poll(2) when unset.
    void (*wait_hook)(void *context, pollfd *fds, unsigned count,
                      int timeout_ms) noexcept = nullptr;
    // The recording is put in place under its name while the turn goes on, when nothing
    // waits for it (the transcript comes live); audio_recording_saved says how it went.
    bool save_in_background = false;
    // Cancelling it ends the recording where it is.
    const cancel_scope *cancel = nullptr;
};

// A capture device kept open from one recording to the next, as a conversation keeps it.
struct audio_recorder_data {
    pcm_ptr pcm;
    std::string device;
};

// Opens, inspects and configures the capture device for recordings to come; false, with the
// reason in `what`, when it cannot.
// `buffer_frames` is how much the device may hold unread (it chooses the nearest it can).
bool audio_recorder_open(audio_recorder_data &recorder, const std::string &device, failure &what,
                         std::uint32_t buffer_frames = 4096);

// Records S16_LE mono 48 kHz audio from the capture device into the capture file (replaced
// only once the recording is complete) and returns it, or nothing, with the reason in `what`,
// when the device or the file fails. A device that fails for good part way ends the recording
// with what was recorded, which is returned, the failure told to `on_failure` (else said in
// `what`); an interrupt ends it early too. With a recorder, its open device is used (or
// opened) and kept, stopped, for the next recording.
std::optional<audio_recording_data> audio_capture(const audio_capture_options_data &options,
                                                  failure &what,
                                                  audio_recorder_data *recorder = nullptr);
