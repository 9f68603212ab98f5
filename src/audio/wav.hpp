// Audio files given on the command line: raw PCM or WAV in, raw PCM or WAV out.
#pragma once

#include "audio/format.hpp"
#include "runtime/handles.hpp"

#include <cstdint>
#include <optional>
#include <string>

// Question files larger than this are refused; so is a stream that runs on past it.
inline constexpr std::uint64_t wav_input_cap = 2ULL << 30;

// An opened question file: a stream of its samples alone, from the first to the last whole
// frame, with the header and any chunk after the samples left out.
struct wav_input_data {
    file_ptr file;
    unsigned sample_rate = audio_rate;
    unsigned channels = audio_channels;
    std::uint64_t data_size = 0; // bytes in `file`
    std::string problem;         // why the file cannot be used; empty when it can
};

// Opens a question file: a WAV file must be 16-bit PCM; anything else is taken as raw S16_LE
// mono 48 kHz. "-" is standard input; it and any other source that is not a regular file (a
// pipe, a FIFO, a device) is read to its end first, so it can be measured and re-read. A
// terminal, RF64 and RIFX files, and a file without a single frame are refused.
wav_input_data wav_open_input(const std::string &path);

// Writes 48 kHz mono S16_LE audio to the stream, behind a WAV header when `as_wav` is set;
// returns false when the stream refuses it.
bool wav_write_output(std::FILE *stream, const char *data, std::uint64_t size, bool as_wav);
