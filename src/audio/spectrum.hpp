// The loudness of a 10 ms frame in bands across the speech range: where a voice and an echo
// overlap in time they seldom do in frequency.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// From 100 Hz to 8 kHz, evenly on a log scale where that is wider than an FFT bin (from about
// 1 kHz up), a bin each below.
inline constexpr std::size_t spectrum_bands = 20;

using spectrum_powers = std::array<double, spectrum_bands>; // mean square per band, of 1

// The bands' power of a frame of `count` S16 samples at the audio rate (at most 512).
spectrum_powers spectrum_of(const std::int16_t *samples, std::size_t count);
