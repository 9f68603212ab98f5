// The discrete Fourier transform of a power-of-two length, in place.
#pragma once

#include <complex>
#include <cstddef>
#include <span>
#include <vector>

struct fft_plan {
    std::size_t size = 0;
    std::vector<std::complex<double>> twiddles; // e^(-2 pi i k / size), k < size / 2
};

// The plan for transforms of `size` points (a power of two).
fft_plan fft_plan_of(std::size_t size);

// The spectrum of `x`, which holds the plan's size of points.
void fft_forward(const fft_plan &plan, std::span<std::complex<double>> x);

// Back from the spectrum, scaled so that forward and back give the points again.
void fft_inverse(const fft_plan &plan, std::span<std::complex<double>> x);
