// The RIFF/WAVE container: one walker over its chunks, for files, whole buffers and audio that
// arrives in pieces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>

inline constexpr std::size_t riff_header_size = 12; // "RIFF", the length, "WAVE"
inline constexpr std::uint16_t riff_format_pcm = 1;

// What a file's first 12 bytes say it is: a RIFF/WAVE file, a WAVE file in a container the
// program does not read (big-endian RIFX, 64-bit RF64 or BW64), or something else.
enum class riff_kind { other, riff, rifx, rf64 };
riff_kind riff_kind_of(const unsigned char *bytes, std::size_t size) noexcept;

// A format chunk as read.
struct riff_format_data {
    std::uint16_t format = 0; // riff_format_pcm for PCM; an extensible format's sub-format
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;
    std::uint16_t bits = 0;
    bool broken = false; // shorter than the 16 bytes every format chunk has
};

// Where the walk stands. A fresh record starts at the file's first byte.
struct riff_walker_data {
    enum class phase { header, chunk_header, format, skipping, samples, raw, done };
    phase at = phase::header;
    char held[riff_header_size] = {}; // the first bytes, until they tell
    std::size_t held_size = 0;
    unsigned char chunk[8] = {};
    std::size_t chunk_size = 0;
    unsigned char format_bytes[40] = {};
    std::size_t format_size = 0;
    std::uint32_t format_length = 0;
    std::uint64_t to_skip = 0;
    std::uint64_t offset = 0;                  // bytes taken from the start
    std::optional<riff_format_data> format;    // the latest format chunk read
    std::optional<std::uint64_t> samples_left; // when the data chunk gives its length
};

// What a step stopped at.
enum class riff_event {
    more,    // the piece is used up: the walk needs the next one
    format,  // a format chunk was read: `walker.format`
    data,    // the data chunk begins: its samples start at `walker.offset`
    samples, // `bytes` and `size` are samples; the rest of the piece is not audio
    raw,     // not RIFF/WAVE: `held`, then `bytes`, are audio, and so is all that follows
    end,     // the data chunk is over: nothing after it is audio
};

struct riff_step_data {
    riff_event event = riff_event::more;
    std::size_t used = 0;       // bytes of the piece taken
    const char *held = nullptr; // raw: bytes of earlier pieces, which are audio after all
    std::size_t held_size = 0;
    const char *bytes = nullptr; // samples or raw: a run of the piece
    std::size_t size = 0;
};

// Walks the next piece of a RIFF/WAVE stream up to the next event; the caller gives the rest
// of the piece (from `used`) to the next step. Fewer than 12 first bytes that could still
// start "RIFF....WAVE" are held until a later piece tells. Never fails: what is not RIFF/WAVE
// is raw audio.
riff_step_data riff_step(riff_walker_data &walker, const char *bytes, std::size_t size) noexcept;

// What one piece of a stream yields, in order: bytes held back from earlier pieces, then a run
// of the piece itself.
struct riff_samples_data {
    const char *held = nullptr;
    std::size_t held_size = 0;
    const char *bytes = nullptr;
    std::size_t size = 0;
};

// Takes the next piece of audio that may begin with a WAV header: the header is dropped, and
// so is whatever follows its data chunk; audio without a header passes unchanged.
riff_samples_data riff_feed(riff_walker_data &walker, const char *bytes, std::size_t size) noexcept;

// Where a whole buffer's samples lie.
struct riff_span_data {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
};

// The samples of a buffer that holds a RIFF/WAVE file: from its data chunk to where that says
// it ends, or to the buffer's end; nothing when the buffer is not RIFF/WAVE or has no data
// chunk.
std::optional<riff_span_data> riff_samples_in(const char *bytes, std::size_t size) noexcept;

// Walks a RIFF/WAVE file, reading only the chunk headers and format chunks and seeking over
// the rest, up to the next format chunk or the data chunk (riff_event::format or data), or
// the end of the file or a read that failed (riff_event::more; the walk then stopped at
// `walker.at`). The walker must have been given the file's first 12 bytes already;
// riff_event::end once it is past the chunk headers.
riff_event riff_file_step(std::FILE *file, riff_walker_data &walker);
