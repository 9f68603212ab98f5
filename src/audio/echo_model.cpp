// The filter follows the partitioned-block frequency-domain Kalman filter of the acoustic
// echo literature (Enzner and Vary; Kuech et al.): per bin, a state-space model of the
// response whose uncertainty sets the step. Where the residue is loud (a voice over the echo,
// the room changing) the step shrinks by itself, so it neither diverges on double talk nor
// needs the careful step control NLMS does.
#include "audio/echo_model.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

namespace {

constexpr std::size_t decimation = 3; // 48 kHz to 16 kHz
constexpr std::size_t taps = 63;      // of the low-pass before it
constexpr double cutoff = 7000.0 / 48000.0;
constexpr std::size_t block = 128; // 8 ms at 16 kHz
constexpr std::size_t points = 2 * block;
constexpr std::size_t bins = block + 1;
constexpr std::size_t partitions = 45; // 360 ms: the lead, its error and a tail
constexpr std::size_t constrained_per_block = 4;
constexpr std::size_t frame_samples = 160; // 10 ms at 16 kHz
constexpr std::size_t frame_in = frame_samples * decimation;
constexpr double first_uncertainty = 0.001;
constexpr double transition = 0.999; // how fast the room is taken to change
constexpr double error_smoothing = 0.5;
constexpr double full_scale = 32768.0;

double power_db(double power)
{
    return 10.0 * std::log10(power + 1e-13);
}

// A windowed sinc: 7 kHz passes, what would fold back from above 8 kHz does not.
std::vector<double> low_pass()
{
    std::vector<double> h(taps);
    for (std::size_t i = 0; i < taps; ++i) {
        const double n = static_cast<double>(i) - static_cast<double>(taps - 1) / 2.0;
        const double x = 2.0 * cutoff * n;
        const double sinc = n == 0 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
        const double window =
            0.54 - 0.46 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / (taps - 1));
        h[i] = 2.0 * cutoff * sinc * window;
    }
    return h;
}

// Appends `frame` low-passed and decimated to `out`, `history` holding the input's tail.
void decimate(const std::vector<double> &h, std::vector<std::int16_t> &history,
              const std::int16_t *frame, std::vector<double> &out)
{
    history.insert(history.end(), frame, frame + frame_in);
    for (std::size_t at = taps - 1; at < history.size(); at += decimation) {
        double sum = 0;
        for (std::size_t k = 0; k < taps; ++k)
            sum += h[k] * history[at - k];
        out.push_back(sum / full_scale);
    }
    history.erase(history.begin(), history.end() - static_cast<std::ptrdiff_t>(taps - 1));
}

void spectrum_of_block(const fft_plan &plan, std::vector<std::complex<double>> &work,
                       const double *first, const double *second)
{
    for (std::size_t i = 0; i < block; ++i) {
        work[i] = first != nullptr ? first[i] : 0.0;
        work[block + i] = second[i];
    }
    fft_forward(plan, work);
}

// Back to time from the half spectrum `half` (bins 0 to block) of a real signal.
void real_inverse(const fft_plan &plan, std::vector<std::complex<double>> &work,
                  const std::complex<double> *half)
{
    for (std::size_t k = 0; k < bins; ++k)
        work[k] = half[k];
    for (std::size_t k = 1; k < block; ++k)
        work[points - k] = std::conj(half[k]);
    fft_inverse(plan, work);
}

void process_block(echo_model_data &m, const double *far, const double *near)
{
    m.newest = (m.newest + partitions - 1) % partitions;
    std::complex<double> *x_new = &m.far_spectra[m.newest * bins];
    spectrum_of_block(m.transform, m.work, m.far_previous.data(), far);
    std::copy(m.work.begin(), m.work.begin() + bins, x_new);
    std::copy(far, far + block, m.far_previous.begin());

    // The echo the model predicts: the far spectra through the response, the last half kept.
    std::vector<std::complex<double>> &predicted = m.predicted;
    std::fill(predicted.begin(), predicted.end(), std::complex<double>{});
    for (std::size_t p = 0; p < partitions; ++p) {
        const std::complex<double> *x = &m.far_spectra[((m.newest + p) % partitions) * bins];
        const std::complex<double> *w = &m.response[p * bins];
        for (std::size_t k = 0; k < bins; ++k)
            predicted[k] += x[k] * w[k];
    }
    real_inverse(m.transform, m.work, predicted.data());
    std::array<double, block> residue{};
    for (std::size_t i = 0; i < block; ++i) {
        const double echo = m.work[block + i].real();
        residue[i] = near[i] - echo;
        m.heard_recent[m.recent_at] = near[i] * near[i];
        m.echo_recent[m.recent_at] = echo * echo;
        m.residue_recent[m.recent_at] = residue[i] * residue[i];
        m.product_recent[m.recent_at] = residue[i] * echo;
        m.recent_at = (m.recent_at + 1) % frame_samples;
    }
    spectrum_of_block(m.transform, m.work, nullptr, residue.data());
    std::vector<std::complex<double>> &error = m.error;
    std::copy(m.work.begin(), m.work.begin() + bins, error.begin());

    // The Kalman gain per partition and bin, and the update of the response's uncertainty.
    std::vector<double> &spread = m.spread;
    std::fill(spread.begin(), spread.end(), 0.0);
    for (std::size_t k = 0; k < bins; ++k)
        m.error_power[k] =
            error_smoothing * m.error_power[k] + (1.0 - error_smoothing) * std::norm(error[k]);
    for (std::size_t p = 0; p < partitions; ++p) {
        const std::complex<double> *x = &m.far_spectra[((m.newest + p) % partitions) * bins];
        const double *u = &m.uncertainty[p * bins];
        for (std::size_t k = 0; k < bins; ++k)
            spread[k] += std::norm(x[k]) * u[k];
    }
    // The echo the response may have wrong, as far as its uncertainty goes, against the
    // residue: the Kalman filter's own expectation of its error before the noise.
    for (std::size_t k = 0; k < bins; ++k) {
        m.misfit_power += spread[k];
        m.residue_power += std::norm(error[k]);
    }
    for (std::size_t k = 0; k < bins; ++k)
        spread[k] += 2.0 * m.error_power[k] / static_cast<double>(partitions) + 1e-10;
    const double kept = transition * transition;
    for (std::size_t p = 0; p < partitions; ++p) {
        const std::complex<double> *x = &m.far_spectra[((m.newest + p) % partitions) * bins];
        std::complex<double> *w = &m.response[p * bins];
        double *u = &m.uncertainty[p * bins];
        for (std::size_t k = 0; k < bins; ++k) {
            const double gain = u[k] / spread[k];
            m.gradient[k] = gain * std::conj(x[k]) * error[k];
            u[k] =
                kept * (1.0 - 0.5 * gain * std::norm(x[k])) * u[k] + (1.0 - kept) * std::norm(w[k]);
            w[k] *= transition;
        }
        // A partition's response longer than a block wraps around in the products: its second
        // half is cut, a few partitions each block in turn, as cutting all costs most of the
        // filter's time and the others' wrapped part stays small meanwhile.
        if ((p + m.blocks) % partitions >= constrained_per_block) {
            for (std::size_t k = 0; k < bins; ++k)
                w[k] += m.gradient[k];
            continue;
        }
        for (std::size_t k = 0; k < bins; ++k)
            w[k] += m.gradient[k];
        real_inverse(m.transform, m.work, w);
        for (std::size_t i = block; i < points; ++i)
            m.work[i] = 0.0;
        for (std::size_t i = 0; i < block; ++i)
            m.work[i] = m.work[i].real();
        fft_forward(m.transform, m.work);
        std::copy(m.work.begin(), m.work.begin() + bins, w);
    }
    ++m.blocks;
}

double mean(const std::vector<double> &v)
{
    double sum = 0;
    for (double x : v)
        sum += x;
    return sum / static_cast<double>(v.size());
}

} // namespace

void echo_model_reset(echo_model_data &model)
{
    // The canceller starts the model anew on the audio thread: storage set up before is kept,
    // so that only the first reset (when the canceller opens) takes from the heap.
    if (model.transform.size != points)
        model.transform = fft_plan_of(points);
    if (model.decimator.empty())
        model.decimator = low_pass();
    model.far_block.clear();
    model.near_block.clear();
    model.newest = 0;
    model.recent_at = 0;
    model.blocks = 0;
    model.frames = 0;
    model.residue_power = 0;
    model.misfit_power = 0;
    // Room for a frame's worth more than each holds between frames.
    model.far_in.reserve(taps - 1 + frame_in);
    model.near_in.reserve(taps - 1 + frame_in);
    model.far_block.reserve(block + frame_samples);
    model.near_block.reserve(block + frame_samples);
    model.far_in.assign(taps - 1, 0);
    model.near_in.assign(taps - 1, 0);
    model.far_previous.assign(block, 0.0);
    model.response.assign(partitions * bins, {});
    model.uncertainty.assign(partitions * bins, first_uncertainty);
    model.far_spectra.assign(partitions * bins, {});
    model.error_power.assign(bins, 1e-6);
    model.heard_recent.assign(frame_samples, 0.0);
    model.echo_recent.assign(frame_samples, 0.0);
    model.residue_recent.assign(frame_samples, 0.0);
    model.product_recent.assign(frame_samples, 0.0);
    model.work.assign(points, {});
    model.gradient.assign(points, {});
    model.predicted.assign(bins, {});
    model.error.assign(bins, {});
    model.spread.assign(bins, 0.0);
}

echo_model_levels echo_model_process(echo_model_data &model, const std::int16_t *far,
                                     const std::int16_t *near)
{
    if (model.transform.size == 0)
        echo_model_reset(model);
    decimate(model.decimator, model.far_in, far, model.far_block);
    decimate(model.decimator, model.near_in, near, model.near_block);
    std::size_t used = 0;
    model.residue_power = 0;
    model.misfit_power = 0;
    while (model.far_block.size() - used >= block && model.near_block.size() - used >= block) {
        process_block(model, model.far_block.data() + used, model.near_block.data() + used);
        used += block;
    }
    model.far_block.erase(model.far_block.begin(),
                          model.far_block.begin() + static_cast<std::ptrdiff_t>(used));
    model.near_block.erase(model.near_block.begin(),
                           model.near_block.begin() + static_cast<std::ptrdiff_t>(used));
    const double echo = mean(model.echo_recent), residue = mean(model.residue_recent);
    return {power_db(mean(model.heard_recent)),
            power_db(echo),
            power_db(residue),
            mean(model.product_recent) / std::sqrt(echo * residue + 1e-20),
            ++model.frames,
            power_db(model.residue_power) - power_db(model.misfit_power)};
}
