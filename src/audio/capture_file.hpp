// The recording's file: output.pcm written in 64 KiB blocks to a temporary beside it, then put
// in place under its name, on a thread of its own when nothing waits for it.
#pragma once

#include "runtime/failure.hpp"
#include "runtime/handles.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The file a recording is written to, in the working directory.
inline constexpr char audio_capture_file[] = "output.pcm";

// A recording being written, then put in place under its name (maybe on a thread of its own).
struct audio_saving_data;
struct audio_saving_free {
    void operator()(audio_saving_data *saving) const noexcept; // waits for it first
};
using audio_saving_ptr = std::unique_ptr<audio_saving_data, audio_saving_free>;

// A finished recording.
struct audio_recording_data {
    std::string path;
    file_ptr file; // the recording as written, at its start; never reopened by name
    std::uint64_t frames = 0;
    bool heard_speech = false;          // as the voice detector judged
    std::uint64_t speech_end_frame = 0; // where speech ended; `frames` when none was heard
    std::chrono::steady_clock::time_point ended_at;
    audio_saving_ptr saving; // while saved in the background
};

// Waits for a recording saved in the background to be in place; false, with the reason in
// `what`, when it could not be. True at once for one saved before it was returned.
bool audio_recording_saved(audio_recording_data &recording, failure &what);

// Gathers the recording into large blocks: stdio's own buffer is one file-system block (4 KiB)
// whatever setvbuf is asked, when it allocates the buffer itself, so every other period would
// cost a write.
struct capture_file_writer_data {
    std::FILE *file = nullptr;
    std::vector<char> block;
};

// Starts the temporary that the recording is written to, with a writer for it that expects
// pieces of up to `piece_bytes`; nothing, with the reason in `what`, when it cannot be created.
audio_saving_ptr capture_file_open(capture_file_writer_data &writer, std::size_t piece_bytes,
                                   failure &what);

// Adds bytes to the recording, writing a block once one is full; false when the write failed.
bool capture_file_write(capture_file_writer_data &writer, const void *data, std::size_t bytes);

// Writes what the writer holds and flushes the stream; false when that failed.
bool capture_file_flush(capture_file_writer_data &writer);

// Adds the standard error line that says which step of saving the recording failed, with
// errno's reason.
void capture_file_say_failed(failure &what, const char *step);

// Puts the written recording in place under its name and hands its stream, rewound, to
// `recording`: on a thread of its own when `in_background` (and one can be had), else now.
// False, with the reason in `what`, when the rename failed.
bool capture_file_finish(audio_saving_ptr saving, audio_recording_data &recording,
                         bool in_background, failure &what);
