// The one sound format the program records, sends, receives and plays: S16_LE mono 48 kHz.
#pragma once

#include <alsa/asoundlib.h>

#include <cstddef>
#include <cstdint>

inline constexpr unsigned audio_rate = 48000; // frames a second
inline constexpr unsigned audio_channels = 1;
inline constexpr unsigned audio_bytes_per_frame = 2 * audio_channels;
inline constexpr snd_pcm_format_t audio_pcm_format = SND_PCM_FORMAT_S16_LE;
// The device's period the recorder reads at a time: about 21 ms.
inline constexpr std::uint64_t audio_period_frames = 1024;

// The whole frames in `bytes` of audio (an odd byte left over is not a frame).
constexpr std::uint64_t frames_of(std::uint64_t bytes)
{
    return bytes / audio_bytes_per_frame;
}

// The bytes that hold `frames` frames.
constexpr std::uint64_t bytes_of(std::uint64_t frames)
{
    return frames * audio_bytes_per_frame;
}

// How long `frames` frames play, in seconds.
constexpr double seconds_of(std::uint64_t frames)
{
    return static_cast<double>(frames) / audio_rate;
}

// The frames that play for `milliseconds` (rounded down).
constexpr std::uint64_t frames_in_ms(std::uint64_t milliseconds)
{
    return milliseconds * audio_rate / 1000;
}
