// Iterative radix 2: the sizes wanted here are a few hundred points, a few times a frame.
#include "audio/fft.hpp"

#include <numbers>
#include <utility>

// Tabulates the twiddles once for both transforms: fft_forward reorders the points and merges them
// in doubling lengths, and fft_inverse runs it between two conjugations.
fft_plan fft_plan_of(std::size_t size)
{
    fft_plan plan;
    plan.size = size;
    plan.twiddles.resize(size / 2);
    for (std::size_t k = 0; k < size / 2; ++k)
        plan.twiddles[k] = std::polar(1.0, -2.0 * std::numbers::pi * static_cast<double>(k) /
                                               static_cast<double>(size));
    return plan;
}

void fft_forward(const fft_plan &plan, std::span<std::complex<double>> x)
{
    const std::size_t n = plan.size;
    // Here j counts with its bits reversed, carrying from the top bit down: for n = 8 it runs 4,
    // 2, 6, 1. Swapping only where i < j keeps a pair from being swapped back.
    for (std::size_t i = 1, j = 0; i < n; ++i) {
        std::size_t bit = n >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j)
            std::swap(x[i], x[j]);
    }
    for (std::size_t len = 2; len <= n; len <<= 1) {
        // The table is spaced for the full size, so shorter merges stride through it: with n =
        // 256, len = 4 reads entries 0 and 64.
        const std::size_t step = n / len;
        for (std::size_t i = 0; i < n; i += len)
            for (std::size_t k = 0; k < len / 2; ++k) {
                const std::complex<double> t = plan.twiddles[k * step] * x[i + k + len / 2];
                // Written before x[i + k] changes, as both results need its old value.
                x[i + k + len / 2] = x[i + k] - t;
                x[i + k] += t;
            }
    }
}

void fft_inverse(const fft_plan &plan, std::span<std::complex<double>> x)
{
    // The conjugate's forward transform, conjugated: the inverse without a second table.
    for (auto &v : x)
        v = std::conj(v);
    fft_forward(plan, x);
    const double scale = 1.0 / static_cast<double>(plan.size);
    for (auto &v : x)
        v = std::conj(v) * scale;
}
