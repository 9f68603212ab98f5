// The bands of a frame: a tone's power lands in the band that holds its frequency, and the bands
// add up to the frame's power.
#include "audio/spectrum.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <numeric>
#include <vector>

namespace {

std::vector<std::int16_t> tone(double hz, double amplitude)
{
    std::vector<std::int16_t> out(480);
    for (std::size_t n = 0; n < out.size(); ++n)
        out[n] = static_cast<std::int16_t>(std::lround(
            amplitude * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(n) / 48000.0)));
    return out;
}

TEST(Spectrum, PutsEachToneInOneBandWithTheFramesPower)
{
    // The bands are an FFT bin wide each up to about 1 kHz, wider above: 300 Hz (bin 3) is
    // band 2; 1.5 kHz, 2.5 kHz and 6 kHz fall in bands 12, 14 and 18.
    struct tone_case {
        double hz;
        std::size_t band;
    };
    for (const tone_case c : {tone_case{300, 2}, {1500, 12}, {2500, 14}, {6000, 18}}) {
        const std::vector<std::int16_t> frame = tone(c.hz, 8000);
        const spectrum_powers bands = spectrum_of(frame.data(), frame.size());
        const double total = std::accumulate(bands.begin(), bands.end(), 0.0);
        const auto loudest =
            static_cast<std::size_t>(std::max_element(bands.begin(), bands.end()) - bands.begin());
        EXPECT_EQ(loudest, c.band) << c.hz << " Hz";
        // A sine's mean square is half its peak's square; the window's leakage spills a
        // little into the neighbours, all of it counted.
        const double mean_square = 0.5 * (8000.0 / 32768.0) * (8000.0 / 32768.0);
        EXPECT_NEAR(total / mean_square, 1.0, 0.15) << c.hz << " Hz";
        const double neighbours = (c.band > 0 ? bands[c.band - 1] : 0) +
                                  (c.band + 1 < spectrum_bands ? bands[c.band + 1] : 0);
        EXPECT_GT(bands[c.band] + neighbours, 0.95 * total) << c.hz << " Hz";
    }
    const std::vector<std::int16_t> silence(480, 0);
    const spectrum_powers none = spectrum_of(silence.data(), silence.size());
    EXPECT_EQ(std::accumulate(none.begin(), none.end(), 0.0), 0.0);
}

} // namespace
