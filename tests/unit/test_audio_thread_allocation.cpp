// The audio thread must not wait on the heap: once listening is set up, hearing an answer
// allocates nothing, the linear model's fresh start when the room's delay is found included.
#include "alloc_failure.hpp"
#include "audio/barge_in.hpp"
#include "speech_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

namespace {

TEST(AudioThread, ListeningToAnAnswerAllocatesNothingOnceOpen)
{
    if (!alloc_failure_covers_malloc())
        GTEST_SKIP() << "AddressSanitizer owns malloc in this build";
    constexpr std::size_t frames = 400;                       // 4 s
    constexpr std::size_t room_frames = 6, ahead_frames = 10; // a 60 ms room; 100 ms written ahead
    const std::vector<std::int16_t> voice = load_pcm("long_speech.pcm");
    ASSERT_GE(voice.size(), (frames + ahead_frames) * echo_frame_samples);
    std::vector<std::array<std::int16_t, echo_frame_samples>> far(frames + ahead_frames);
    for (std::size_t k = 0; k < far.size(); ++k)
        std::copy_n(voice.begin() + static_cast<std::ptrdiff_t>(k * echo_frame_samples),
                    echo_frame_samples, far[k].begin());
    const auto play = [](barge_in_data &barge,
                         const std::array<std::int16_t, echo_frame_samples> &f) {
        barge_in_played(barge, reinterpret_cast<const char *>(f.data()), f.size());
    };
    barge_in_data barge;
    ASSERT_TRUE(barge_in_open(barge));
    for (std::size_t k = 0; k < ahead_frames; ++k)
        play(barge, far[k]);
    long allocations = 0;
    bool heard = false;
    std::uint32_t seed = 12345;
    for (std::size_t k = 0; k < frames; ++k) {
        alloc_failure_arm(0);
        // As the audio thread does a period at a time: the frame written, then the frame heard.
        play(barge, far[k + ahead_frames]);
        // The echo, 6 dB down, over a faint noise.
        for (std::size_t i = 0; i < echo_frame_samples; ++i) {
            seed = seed * 1664525u + 1013904223u;
            const int echo = k >= room_frames ? far[k - room_frames][i] / 2 : 0;
            barge.near.push_back(
                static_cast<std::int16_t>(echo + static_cast<int>(seed >> 28) - 8));
        }
        heard = barge_in_hear(barge, static_cast<std::int64_t>(ahead_frames * echo_frame_samples),
                              true) ||
                heard;
        allocations += alloc_failure_disarm().allocations;
    }
    EXPECT_FALSE(heard);
    // The room was found, and the model started anew for it.
    EXPECT_TRUE(echo_canceller_room_delay_ms(barge.canceller).has_value());
    const auto model = echo_canceller_model_levels(barge.canceller);
    ASSERT_TRUE(model.has_value());
    EXPECT_LT(model->frames, frames);
    EXPECT_EQ(allocations, 0);
}

} // namespace
