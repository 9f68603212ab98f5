// A linear model of the room's echo, beside the canceller: a partitioned-block
// frequency-domain Kalman filter at 16 kHz. It removes only what the played sound explains
// through the room's response, with no suppressor after it, so a voice over the echo comes
// through it nearly whole where the canceller mutes it as double talk.
#pragma once

#include "audio/fft.hpp"

#include <complex>
#include <cstddef>
#include <cstdint>
#include <vector>

// How a 10 ms frame stood against the model, in dBFS at 16 kHz: the microphone, what the
// model says of its echo, and what is left once that is taken off.
struct echo_model_levels {
    double heard_db = -130;
    double echo_db = -130;
    double residue_db = -130;
    // How much of the residue is the echo itself, from -1 to 1: near 1 where the room grew
    // louder than the model knows (the volume turned up), near 0 where something else sounds.
    double echo_likeness = 0;
    std::uint64_t frames = 0; // judged since the model started with nothing learnt
    // The residue against the echo the model's own uncertainty of the room says it may have
    // wrong, in dB: near or under 0 where the residue is echo the model has not yet learnt,
    // well over it where something it was never given sounds. It follows the far end's
    // changes frame by frame, which the residue's level against the echo does not.
    double unexplained_db = 0;
};

struct echo_model_data {
    fft_plan transform;
    std::vector<double> decimator;             // the low-pass taps before taking every third
    std::vector<std::int16_t> far_in, near_in; // 48 kHz history for the low-pass
    std::vector<double> far_block, near_block; // 16 kHz, short of a block
    std::vector<double> far_previous;          // the block before, for the overlap
    // Per partition and bin: the room's response, its uncertainty, the far spectra it is
    // applied to (a ring, newest at `newest`).
    std::vector<std::complex<double>> response;
    std::vector<double> uncertainty;
    std::vector<std::complex<double>> far_spectra;
    std::size_t newest = 0;
    std::vector<double> error_power; // the residue's power per bin, smoothed
    // The last frame's worth of powers, and of the residue times the echo.
    std::vector<double> heard_recent, echo_recent, residue_recent, product_recent;
    std::size_t recent_at = 0;
    std::vector<std::complex<double>> work, gradient, predicted, error; // per block, kept
    std::vector<double> spread;                                         // to spare the heap
    std::uint64_t blocks = 0;
    std::uint64_t frames = 0;
    // This frame's blocks: the residue's power over the bins, and what the uncertainty allows.
    double residue_power = 0, misfit_power = 0;
};

// Sets the model up with nothing learnt.
void echo_model_reset(echo_model_data &model);

// Takes the next 10 ms frame (480 samples at 48 kHz) of the far end, aligned so that its echo
// and the room's tail come within the model's span after it (360 ms), and the microphone's frame
// heard with it; returns how the last 10 ms the model has judged stood.
echo_model_levels echo_model_process(echo_model_data &model, const std::int16_t *far,
                                     const std::int16_t *near);
