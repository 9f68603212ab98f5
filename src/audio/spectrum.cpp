// A Hann-windowed 512-point FFT of the frame, its bins summed into bands.
#include "audio/spectrum.hpp"

#include "audio/fft.hpp"
#include "audio/format.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

namespace {

constexpr std::size_t fft_size = 512;
constexpr double lowest_hz = 100.0;
constexpr double highest_hz = 8000.0;

struct band_plan {
    std::array<std::size_t, spectrum_bands + 1> edges{}; // first bin of each band, then the end
    fft_plan transform;
};

const band_plan &plan()
{
    static const band_plan made = [] {
        band_plan p;
        const double bin_hz = static_cast<double>(audio_rate) / fft_size;
        std::size_t previous = 0;
        for (std::size_t b = 0; b <= spectrum_bands; ++b) {
            const double hz = lowest_hz * std::pow(highest_hz / lowest_hz,
                                                   static_cast<double>(b) / spectrum_bands);
            // Every band holds at least one bin: the lowest are narrower than a bin.
            auto bin = static_cast<std::size_t>(std::lround(hz / bin_hz));
            if (b > 0)
                bin = std::max(bin, previous + 1);
            p.edges[b] = bin;
            previous = bin;
        }
        p.transform = fft_plan_of(fft_size);
        return p;
    }();
    return made;
}

} // namespace

spectrum_powers spectrum_of(const std::int16_t *samples, std::size_t count)
{
    const band_plan &p = plan();
    count = std::min(count, fft_size);
    thread_local std::vector<std::complex<double>> x(fft_size);
    // The window of the frames' size, worked out once: frames come a hundred a second.
    thread_local std::vector<double> window;
    thread_local double window_power = 0;
    if (window.size() != count) {
        window.resize(count);
        window_power = 0;
        for (std::size_t i = 0; i < count; ++i) {
            window[i] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) /
                                             static_cast<double>(count > 1 ? count - 1 : 1));
            window_power += window[i] * window[i];
        }
    }
    std::fill(x.begin(), x.end(), std::complex<double>{});
    for (std::size_t i = 0; i < count; ++i)
        x[i] = window[i] * samples[i] / 32768.0;
    fft_forward(p.transform, x);
    spectrum_powers out{};
    // Scaled so that the bands of a frame add up to its mean square (Parseval, one side).
    const double scale = 2.0 / (window_power * fft_size);
    for (std::size_t b = 0; b < spectrum_bands; ++b) {
        double sum = 0;
        for (std::size_t k = p.edges[b]; k < p.edges[b + 1] && k < fft_size / 2; ++k)
            sum += std::norm(x[k]);
        out[b] = sum * scale;
    }
    return out;
}
