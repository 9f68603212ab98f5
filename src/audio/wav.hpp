// Audio files given on the command line: raw PCM or WAV in, raw PCM or WAV out.
#pragma once

#include "audio/format.hpp"
#include "runtime/handles.hpp"

#include <cstddef>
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

// Finds the samples in audio that arrives in pieces, as the buffered reply is stripped: a
// WAV header in front is dropped, and so is whatever follows its data chunk; audio without a
// header passes unchanged. Fewer than 12 bytes that could still start a header are held
// until the next piece tells.
struct wav_stream_data {
    enum class phase { first_bytes, chunk_header, skipping, samples, raw, done };
    phase at = phase::first_bytes;
    char held[12] = {};
    std::size_t held_size = 0;
    unsigned char chunk[8] = {};
    std::size_t chunk_size = 0;
    std::uint64_t to_skip = 0;
    std::optional<std::uint64_t> samples_left; // when the data chunk gives its length
};

// What one piece yields, in order: bytes held back from earlier pieces, then a run of the
// piece itself.
struct wav_stream_output_data {
    const char *held = nullptr;
    std::size_t held_size = 0;
    const char *bytes = nullptr;
    std::size_t size = 0;
};

// Takes the next piece of the audio.
wav_stream_output_data wav_stream_feed(wav_stream_data &stream, const char *bytes,
                                       std::size_t size) noexcept;
