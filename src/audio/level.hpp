// How loud a stretch of S16 samples is, on the two scales the program measures with.
#pragma once

#include <cstddef>
#include <cstdint>

// The level of a stretch whose squared samples add up to `sum_squares`, in dB relative to full
// scale (0 dBFS for a square wave at full scale), and -120 dBFS for digital silence. Callers
// pass at least one sample.
double level_dbfs_of_power(double sum_squares, std::size_t samples);

// The level of `samples` S16 samples in dB relative to full scale, as level_dbfs_of_power.
double level_dbfs(const std::int16_t *samples, std::size_t count);

// The level of `count` S16 samples in dB above one least significant bit's power (0 dB for
// digital silence): the echo canceller matches loudness on this scale, where silence stays
// finite. Callers pass at least one sample.
double level_db_lsb(const std::int16_t *samples, std::size_t count);
