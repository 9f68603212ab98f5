// Levels of S16 samples in dBFS and in dB of one LSB.
#include "audio/level.hpp"

#include <cmath>

namespace {

constexpr double full_scale_power = 32768.0 * 32768.0;
// Keeps the logarithm of silence finite: -120 dBFS, below anything a microphone hears.
constexpr double silence_floor = 1e-12;

double sum_of_squares(const std::int16_t *samples, std::size_t count)
{
    double sum = 0.0;
    for (std::size_t i = 0; i < count; ++i)
        sum += static_cast<double>(samples[i]) * samples[i];
    return sum;
}

} // namespace

double level_dbfs_of_power(double sum_squares, std::size_t samples)
{
    const double count = static_cast<double>(samples);
    return 10.0 * std::log10(sum_squares / count / full_scale_power + silence_floor);
}

double level_dbfs(const std::int16_t *samples, std::size_t count)
{
    return level_dbfs_of_power(sum_of_squares(samples, count), count);
}

double level_db_lsb(const std::int16_t *samples, std::size_t count)
{
    return 10.0 * std::log10(sum_of_squares(samples, count) / static_cast<double>(count) + 1.0);
}
