// Audio files given on the command line: raw PCM or WAV in, raw PCM or WAV out.
#pragma once

#include "handles.hpp"

#include <cstdint>
#include <optional>
#include <string>

// An opened question file and where its samples are.
struct wav_input_data {
    file_ptr file;
    unsigned sample_rate = 48000;
    unsigned channels = 1;
    std::uint64_t data_offset = 0;
    std::optional<std::uint64_t> data_size; // from the WAV header, when it gives one
    std::string problem;                    // why the file cannot be used; empty when it can
};

// Opens a question file ("-" is standard input, copied aside so it can be measured and
// re-read): a WAV file must be 16-bit PCM; anything else is taken as raw S16_LE mono 48 kHz.
wav_input_data wav_open_input(const std::string &path);

// Writes 48 kHz mono S16_LE audio to the stream, behind a WAV header when `as_wav` is set;
// returns false when the stream refuses it.
bool wav_write_output(std::FILE *stream, const char *data, std::uint64_t size, bool as_wav);
