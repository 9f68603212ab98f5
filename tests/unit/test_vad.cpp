// The voice-activity detector on recorded speech fixtures and synthetic tone bursts.
#include "audio/vad.hpp"
#include "speech_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

namespace {

// Drives the voice-activity detector over recorded and synthetic 48 kHz audio and checks when it
// hears speech and when it declares the speaker done. The run helper feeds a whole buffer through
// a fresh detector in fixed-size reads and collects a run_result, which the tests compare with
// positions from the JSON sidecar or worked out from the signal they built. Positions are sample
// counts from the start of the buffer, and millisecond settings are converted with per_ms. The
// last test feeds its detector by hand, because it has to stop at the first ended state and then
// carry on.
constexpr unsigned rate = 48000;
constexpr std::uint64_t per_ms = rate / 1000;
constexpr std::size_t capture_read = 1024; // frames per read in the capture loop
// 100 ms is 4800 samples. It has to cover the rounding of a result up to the end of a read, which
// at 1024 frames is about 21 ms, as well as the detector's own error in placing the end of speech.
constexpr std::uint64_t slack = 100 * per_ms;

using samples = std::vector<std::int16_t>;

std::string fixture_path(const std::string &name)
{
    return std::string(VOICEQA_SPEECH_FIXTURES) + "/" + name;
}

// The fixture's measurements from the sidecar written with it.
nlohmann::json sidecar(const std::string &name)
{
    std::ifstream in(fixture_path("fixtures.json"));
    // With exceptions turned off, a missing or malformed file gives a discarded value instead of a
    // throw. It becomes a JSON null, as an unknown name does, so callers must check is_object()
    // before reading fields.
    auto all = nlohmann::json::parse(in, nullptr, false);
    if (all.is_discarded())
        return nullptr;
    for (const auto &entry : all["fixtures"])
        if (entry["name"] == name)
            return entry;
    return nullptr;
}

struct run_result {
    std::optional<std::uint64_t> ended_at; // samples fed when the detector first said ended
    bool heard = false;
    std::uint64_t speech_end = 0;
    bool ordered = true; // states only ever went listening -> speech -> ended
};

// Feeds the audio in reads of `chunk` samples, as the capture loop does, to the end of it.
run_result run(const samples &audio, unsigned silence_ms, std::size_t chunk = capture_read)
{
    vad_data vad;
    vad_init(vad, rate, silence_ms);
    run_result result;
    vad_state last = vad_state::listening;
    // The last read is cut to what remains, so a buffer need not be a multiple of chunk. A chunk
    // of 0 would never advance.
    for (std::size_t fed = 0; fed < audio.size();) {
        std::size_t n = std::min(chunk, audio.size() - fed);
        vad_state state = vad_feed(vad, audio.data() + fed, n);
        fed += n;
        bool heard_now = vad_heard_speech(vad);
        // The < relies on vad_state declaring its values in the order listening, speech, ended.
        // The second half is true when the two answers disagree: speech must be reported as heard
        // exactly when the state is no longer listening.
        if (state < last || (state == vad_state::listening) == heard_now)
            result.ordered = false;
        // Only the first ended state is kept, rounded up to the end of its read. With reads of
        // 1024, an end decided at sample 50000 is recorded as 50176.
        if (state == vad_state::ended && !result.ended_at)
            result.ended_at = fed;
        last = state;
    }
    if (result.ended_at && last != vad_state::ended)
        result.ordered = false;
    result.heard = vad_heard_speech(vad);
    result.speech_end = vad_speech_end(vad);
    return result;
}

// Checks that the detector ended `silence_ms` (within the slack) after speech ended at `end`.
void expect_end_after(const run_result &r, std::uint64_t end, unsigned silence_ms)
{
    // A failed ASSERT returns from this helper only, so the calling test carries on and must check
    // ended_at itself before using it.
    ASSERT_TRUE(r.ended_at.has_value()) << "never ended";
    EXPECT_TRUE(r.heard);
    // For 700 ms the wait is 33600 samples, so the end must fall 28800 to 38400 samples after
    // speech stopped.
    EXPECT_GE(*r.ended_at + slack, end + silence_ms * per_ms) << "ended too soon";
    EXPECT_LE(*r.ended_at, end + silence_ms * per_ms + slack) << "ended too late";
    // Larger minus smaller gives the distance without wrapping below zero in unsigned arithmetic.
    EXPECT_LE(std::max(r.speech_end, end) - std::min(r.speech_end, end), slack)
        << "speech end reported at " << r.speech_end << ", measured at " << end;
}

enum class expect { ends, no_speech, runs_on };

struct fixture_case {
    const char *name;
    expect outcome;
};

const fixture_case fixtures[] = {
    {"question_after_silence", expect::ends}, {"question_in_noise", expect::ends},
    {"question_with_pause", expect::ends},    {"noise_only", expect::no_speech},
    {"long_speech", expect::runs_on},
};

TEST(VoiceActivity, EndsOnlyAfterTheSpeakerStops)
{
    for (const auto &c : fixtures) {
        SCOPED_TRACE(c.name);
        auto info = sidecar(c.name);
        ASSERT_TRUE(info.is_object()) << "missing from fixtures.json";
        samples audio = load_pcm(info["file"].get<std::string>());
        // The sidecar's positions mean something only if they were measured on this very audio, so
        // a length mismatch stops the test.
        ASSERT_EQ(audio.size(), info["samples"].get<std::size_t>());

        run_result r = run(audio, 700);
        EXPECT_TRUE(r.ordered) << "states went back, or disagreed with the speech heard";
        switch (c.outcome) {
        case expect::ends:
            expect_end_after(r, info["speech_end"].get<std::uint64_t>(), 700);
            if (info.contains("pause_end") && r.ended_at) {
                EXPECT_GT(*r.ended_at, info["pause_end"].get<std::uint64_t>())
                    << "ended in the pause";
            }
            break;
        case expect::no_speech:
            EXPECT_FALSE(r.ended_at.has_value());
            EXPECT_FALSE(r.heard);
            EXPECT_EQ(r.speech_end, 0u);
            break;
        case expect::runs_on:
            // The message is evaluated only when the expectation fails, which is when ended_at
            // holds a value, so the dereference is sound.
            EXPECT_FALSE(r.ended_at.has_value()) << "ended at " << *r.ended_at;
            EXPECT_TRUE(r.heard);
            EXPECT_GE(r.speech_end + slack, audio.size());
            break;
        }
    }
}

TEST(VoiceActivity, WaitsForTheSilenceAskedFor)
{
    auto info = sidecar("question_after_silence");
    ASSERT_TRUE(info.is_object());
    samples audio = load_pcm(info["file"].get<std::string>());
    for (unsigned silence_ms : {300u, 700u, 1200u}) {
        SCOPED_TRACE(silence_ms);
        expect_end_after(run(audio, silence_ms), info["speech_end"].get<std::uint64_t>(),
                         silence_ms);
    }
}

// The noise fixture made louder, and stepping up once the floor has been measured (a fan
// starting): the floor must follow it, whether the question comes or not.
TEST(VoiceActivity, FollowsTheRoomsNoiseFloor)
{
    struct room {
        const char *what;
        double gain;       // for the first second
        double later_gain; // from then on
    };
    const room rooms[] = {
        {"quiet room", 1.0, 1.0},
        {"noise 12 dB louder", 4.0, 4.0},
        {"noise 18 dB louder", 8.0, 8.0},
        {"noise 8 dB louder after a second", 1.0, 2.5},
    };
    auto question = sidecar("question_after_silence");
    auto noise_info = sidecar("noise_only");
    ASSERT_TRUE(question.is_object() && noise_info.is_object());
    samples speech = load_pcm(question["file"].get<std::string>());
    samples noise = load_pcm(noise_info["file"].get<std::string>());
    ASSERT_FALSE(noise.empty());
    // The gain steps at one second and the question starts at two, which leaves the detector a
    // full second of the louder noise to adapt to.
    constexpr std::size_t lead = 2 * rate; // of noise before the question starts

    for (const auto &r : rooms) {
        SCOPED_TRACE(r.what);
        samples alone(lead + speech.size());
        samples mixed(alone.size());
        for (std::size_t i = 0; i < alone.size(); ++i) {
            double gain = i < rate ? r.gain : r.later_gain;
            // The noise repeats from its start when it is shorter than the buffer. The modulo is
            // why an empty noise fixture is ruled out above.
            double n = noise[i % noise.size()] * gain;
            double s = i < lead ? 0.0 : speech[i - lead];
            // Amplified noise can exceed 16 bits, and converting an out-of-range double to an
            // integer is undefined, so it is clamped first.
            alone[i] = static_cast<std::int16_t>(std::clamp(n, -32768.0, 32767.0));
            mixed[i] = static_cast<std::int16_t>(std::clamp(n + s, -32768.0, 32767.0));
        }
        run_result quiet = run(alone, 700);
        EXPECT_FALSE(quiet.heard);
        EXPECT_FALSE(quiet.ended_at.has_value());
        expect_end_after(run(mixed, 700), lead + question["speech_end"].get<std::uint64_t>(), 700);
    }
}

// A 1 kHz tone at -12 dBFS, `length_ms` long, starting `start` samples into 2.5 s of silence.
samples tone_burst(std::uint64_t start, unsigned length_ms)
{
    // The buffer starts as zeros, and start plus length must fit in its 120000 samples, as nothing
    // checks it. The latest burst ends at 707 ms, leaving ample room for the 700 ms silence and
    // the slack.
    samples audio(rate * 5 / 2);
    std::uint64_t length = length_ms * per_ms;
    for (std::uint64_t i = 0; i < length; ++i) {
        double phase = 2.0 * std::numbers::pi * 1000.0 * static_cast<double>(i) / rate;
        audio[start + i] = static_cast<std::int16_t>(std::lround(8000.0 * std::sin(phase)));
    }
    return audio;
}

TEST(VoiceActivity, IgnoresBurstsShorterThanSpeech)
{
    struct burst {
        unsigned length_ms;
        std::uint64_t start; // 500 ms is on a frame edge; 7 ms more straddles two frames
        bool speech;
    };
    // The boundary is bracketed, not pinned: 120 ms must be ignored and 160 ms must count, with
    // nothing asserted in between.
    const burst bursts[] = {
        {20, 500 * per_ms, false},  {100, 500 * per_ms, false}, {100, 507 * per_ms, false},
        {120, 500 * per_ms, false}, {120, 507 * per_ms, false}, {160, 500 * per_ms, true},
        {200, 500 * per_ms, true},  {200, 507 * per_ms, true},
    };
    for (const auto &b : bursts) {
        SCOPED_TRACE(std::to_string(b.length_ms) + " ms at sample " + std::to_string(b.start));
        run_result r = run(tone_burst(b.start, b.length_ms), 700);
        EXPECT_EQ(r.heard, b.speech);
        if (b.speech)
            expect_end_after(r, b.start + b.length_ms * per_ms, 700);
        else
            EXPECT_FALSE(r.ended_at.has_value());
    }
}

// However the capture loop slices the audio, the detector hears the same frames.
TEST(VoiceActivity, GivesTheSameResultForAnyReadSize)
{
    for (const auto &c : fixtures) {
        SCOPED_TRACE(c.name);
        auto info = sidecar(c.name);
        ASSERT_TRUE(info.is_object());
        samples audio = load_pcm(info["file"].get<std::string>());
        // Reads of one sample give the exact sample at which the end is decided, the reference for
        // the larger reads.
        run_result exact = run(audio, 700, 1);
        for (std::size_t chunk : {std::size_t{7}, capture_read, audio.size()}) {
            SCOPED_TRACE("reads of " + std::to_string(chunk));
            run_result r = run(audio, 700, chunk);
            EXPECT_EQ(r.heard, exact.heard);
            EXPECT_EQ(r.speech_end, exact.speech_end);
            ASSERT_EQ(r.ended_at.has_value(), exact.ended_at.has_value());
            if (exact.ended_at) {
                EXPECT_GE(*r.ended_at, *exact.ended_at);
                // The end must be reported by the read that contains the exact sample. If that is
                // 100 and reads are 7 long, the result is 105, below 107.
                EXPECT_LT(*r.ended_at, *exact.ended_at + chunk);
            }
        }
    }
}

TEST(VoiceActivity, StaysEndedOnceEnded)
{
    auto info = sidecar("question_with_pause");
    ASSERT_TRUE(info.is_object());
    samples audio = load_pcm(info["file"].get<std::string>());
    vad_data vad;
    vad_init(vad, rate, 300); // ends in the pause, with speech still to come
    std::size_t fed = 0;
    vad_state state = vad_state::listening;
    while (fed < audio.size() && state != vad_state::ended) {
        std::size_t n = std::min(capture_read, audio.size() - fed);
        state = vad_feed(vad, audio.data() + fed, n);
        fed += n;
    }
    // Shows that the loop stopped because the detector ended inside the pause, not because the
    // audio ran out, and so that speech remains in what is fed next.
    ASSERT_LT(fed, info["pause_end"].get<std::size_t>());
    std::uint64_t end = vad_speech_end(vad);
    EXPECT_EQ(vad_feed(vad, audio.data() + fed, audio.size() - fed), vad_state::ended);
    EXPECT_EQ(vad_speech_end(vad), end);
}

} // namespace
