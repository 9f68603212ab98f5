// Earcons: sine tones with smooth edges, so they neither click nor startle.
#include "audio/earcons.hpp"

#include "audio/format.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace {

// Builds each earcon from scratch as a buffer of samples: the kind picks the pitches and lengths,
// and tones and gaps are appended in playing order to one vector, which is returned.
constexpr double frames_per_second = audio_rate;
// Peaks near 4915, so the rounded samples stay well inside 16 bits.
constexpr double amplitude = 0.15 * 32767; // about -16 dBFS: heard, not loud
constexpr double edge_s = 0.008;

void append_tone(std::vector<std::int16_t> &samples, double hertz, double seconds)
{
    const auto frames = static_cast<std::size_t>(seconds * frames_per_second);
    const auto edge = static_cast<std::size_t>(edge_s * frames_per_second);
    for (std::size_t i = 0; i < frames; ++i) {
        // Distance to the nearer end, 0 at the first and last sample; with no frames the loop
        // never runs, so the unsigned subtraction cannot wrap.
        const std::size_t from_edge = std::min(i, frames - 1 - i);
        // Raised cosine: at 48 kHz the edge is about 384 frames, so the gain is 0 at frame 0, 0.5
        // at 192 and 1 from 384.
        const double gain =
            from_edge >= edge
                ? 1.0
                : 0.5 - 0.5 * std::cos(std::numbers::pi * static_cast<double>(from_edge) /
                                       static_cast<double>(edge));
        const double phase =
            2 * std::numbers::pi * hertz * static_cast<double>(i) / frames_per_second;
        samples.push_back(
            static_cast<std::int16_t>(std::lround(amplitude * gain * std::sin(phase))));
    }
}

void append_silence(std::vector<std::int16_t> &samples, double seconds)
{
    samples.insert(samples.end(), static_cast<std::size_t>(seconds * frames_per_second), 0);
}

} // namespace

std::vector<std::int16_t> earcon_samples(earcon_kind kind)
{
    std::vector<std::int16_t> samples;
    switch (kind) {
    case earcon_kind::listening_starts:
        append_tone(samples, 880, 0.08);
        break;
    case earcon_kind::listening_ends:
        append_tone(samples, 587, 0.08);
        break;
    // About 0.26 s in all, gap included.
    case earcon_kind::turn_failed: // two falling tones
        append_tone(samples, 440, 0.11);
        append_silence(samples, 0.04);
        append_tone(samples, 330, 0.11);
        break;
    }
    return samples;
}
