// The echo canceller on a room made here: recorded speech played, heard back delayed,
// attenuated and with a reverberant tail, under low noise, as the speaker and microphone
// exchange it frame by frame.
#include "echo_canceller.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr std::size_t per_ms = 48;
constexpr std::size_t frame = echo_frame_samples;

using samples = std::vector<std::int16_t>;

samples load_pcm(const std::string &name)
{
    std::ifstream in(std::string(VOICEQA_SPEECH_FIXTURES) + "/" + name, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    samples out(bytes.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<std::int16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                           static_cast<unsigned char>(bytes[2 * i + 1]) << 8);
    return out;
}

struct room_case {
    int delay_ms;
    double gain_db;
    int tail_ms;
};

// What the microphone hears of `played`: the direct echo, then a decaying tail of reflections,
// and noise at about -66 dBFS.
std::vector<double> echo_of(const samples &played, const room_case &room)
{
    const double gain = std::pow(10.0, -room.gain_db / 20.0);
    std::vector<std::pair<std::size_t, double>> taps = {{0, 1.0}};
    for (int k = 1; room.tail_ms > 0 && k <= 8; ++k)
        taps.emplace_back(static_cast<std::size_t>(room.tail_ms * k / 8) * per_ms,
                          (k % 2 ? -0.35 : 0.3) * std::exp(-3.0 * k / 8));
    const std::size_t delay = static_cast<std::size_t>(room.delay_ms) * per_ms;
    std::vector<double> heard(played.size(), 0.0);
    std::uint32_t noise = 12345;
    for (std::size_t n = 0; n < heard.size(); ++n) {
        double sum = 0.0;
        for (const auto &[lag, weight] : taps)
            if (n >= delay + lag)
                sum += weight * played[n - delay - lag];
        noise = noise * 1664525u + 1013904223u;
        heard[n] = gain * sum + (static_cast<double>(noise >> 16) / 65536.0 - 0.5) * 32;
    }
    return heard;
}

std::int16_t to_sample(double value)
{
    return static_cast<std::int16_t>(std::lround(std::clamp(value, -32768.0, 32767.0)));
}

double power(const samples &signal, std::size_t from, std::size_t to)
{
    double sum = 0.0;
    for (std::size_t n = from; n < to; ++n)
        sum += static_cast<double>(signal[n]) * signal[n];
    return sum / static_cast<double>(to - from) + 1e-9;
}

// Runs the canceller as the program does: each far frame given when written to the speaker,
// `ahead_ms` before it is heard, the hint being that lead.
samples cancel(const samples &played, const std::vector<double> &mic, int ahead_ms)
{
    echo_canceller_data canceller;
    EXPECT_TRUE(echo_canceller_open(canceller));
    const std::size_t lead = static_cast<std::size_t>(ahead_ms) * per_ms / frame;
    const std::size_t frames = mic.size() / frame;
    samples out(frames * frame);
    const samples silence(frame, 0);
    for (std::size_t k = 0; k < lead; ++k)
        echo_canceller_far(canceller, played.data() + k * frame);
    for (std::size_t k = 0; k < frames; ++k) {
        const std::size_t far = k + lead;
        echo_canceller_far(canceller, far < frames ? played.data() + far * frame : silence.data());
        for (std::size_t i = 0; i < frame; ++i)
            out[k * frame + i] = to_sample(mic[k * frame + i]);
        echo_canceller_near(canceller, out.data() + k * frame, ahead_ms);
    }
    return out;
}

class EchoCancellerRoom : public ::testing::TestWithParam<room_case> {};

TEST_P(EchoCancellerRoom, RemovesAtLeast30DbOfEchoAfterTheFirstSecond)
{
    samples played = load_pcm("long_speech.pcm");
    played.resize(8 * 48000);
    const std::vector<double> mic = echo_of(played, GetParam());
    samples heard(mic.size());
    std::transform(mic.begin(), mic.end(), heard.begin(), to_sample);
    const samples cleaned = cancel(played, mic, 100);
    const double erle = 10.0 * std::log10(power(heard, 48000, cleaned.size()) /
                                          power(cleaned, 48000, cleaned.size()));
    RecordProperty("erle_db", static_cast<int>(erle));
    EXPECT_GE(erle, 30.0);
}

INSTANTIATE_TEST_SUITE_P(DelayGainTail, EchoCancellerRoom,
                         ::testing::Values(room_case{30, 0, 0}, room_case{30, 6, 40},
                                           room_case{100, 6, 60}, room_case{200, 12, 80},
                                           room_case{200, 0, 40}));

TEST(EchoCanceller, KeepsTheVoiceHeardOverTheEcho)
{
    samples played = load_pcm("long_speech.pcm");
    played.resize(8 * 48000);
    std::vector<double> mic = echo_of(played, {80, 6, 40});
    // The user talks from 4 s on, over the answer.
    const samples voice = load_pcm("question_after_silence.pcm");
    const std::size_t at = 4 * 48000;
    const std::size_t length = std::min(voice.size(), mic.size() - at);
    for (std::size_t n = 0; n < length; ++n)
        mic[at + n] += voice[n];
    const samples cleaned = cancel(played, mic, 100);
    // Where the voice speaks, most of its power comes through.
    const std::size_t from = at + 24203, to = at + 104461;
    samples alone(voice.begin() + 24203, voice.begin() + 104461);
    const double kept_db =
        10.0 * std::log10(power(cleaned, from, to) / power(alone, 0, alone.size()));
    RecordProperty("kept_db", static_cast<int>(kept_db));
    EXPECT_GT(kept_db, -6.0);
}

TEST(EchoCanceller, DelaysWhatItCleansByItsStatedLag)
{
    // A room with nothing playing: what comes out is what went in, late by the stated lag.
    echo_canceller_data canceller;
    ASSERT_TRUE(echo_canceller_open(canceller));
    samples in(3 * 48000);
    std::uint32_t noise = 99;
    for (auto &sample : in) {
        noise = noise * 1664525u + 1013904223u;
        sample = static_cast<std::int16_t>(static_cast<int>(noise >> 16) % 8000 - 4000);
    }
    samples out(in);
    const samples silence(frame, 0);
    for (std::size_t k = 0; k < in.size() / frame; ++k) {
        echo_canceller_far(canceller, silence.data());
        echo_canceller_near(canceller, out.data() + k * frame, 30);
    }
    std::size_t best_lag = 0;
    double best = -1.0;
    for (std::size_t lag = 0; lag < 2 * frame; ++lag) {
        double xy = 0, xx = 0, yy = 0;
        for (std::size_t n = 48000; n < 2 * 48000; ++n) {
            xy += static_cast<double>(in[n]) * out[n + lag];
            xx += static_cast<double>(in[n]) * in[n];
            yy += static_cast<double>(out[n + lag]) * out[n + lag];
        }
        if (xy / std::sqrt(xx * yy) > best) {
            best = xy / std::sqrt(xx * yy);
            best_lag = lag;
        }
    }
    EXPECT_EQ(best_lag, echo_canceller_lag_samples);
    EXPECT_GT(best, 0.9);
}

} // namespace
