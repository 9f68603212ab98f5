// The echo canceller and the barge-in detector on a room made here: recorded speech played,
// heard back delayed, attenuated and with a reverberant tail, under low noise, as the speaker
// and microphone exchange it frame by frame.
#include "audio/barge_in.hpp"
#include "audio/echo_canceller.hpp"
#include "audio/echo_model.hpp"
#include "speech_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

constexpr std::size_t per_ms = 48;
constexpr std::size_t frame = echo_frame_samples;

using samples = std::vector<std::int16_t>;

struct room_case {
    int delay_ms;
    double gain_db; // the echo's attenuation: negative when it is louder than what was played
    int tail_ms;
    double noise = 16;    // the microphone's noise, peak (16: about -66 dBFS)
    double answer_db = 0; // the answer played louder than the recording by this much
    double clip = 0;      // the speaker clips softly towards this peak (0: never)
    double step_db = 0;   // the volume turned up by this much, all at once,
    int step_at_ms = 0;   // this long into the sound
    double user_db = 0;   // the user's words louder than as recorded by this much
};

// Rooms named by what sets them apart, so that each names its test the same way every run.
void PrintTo(const room_case &room, std::ostream *out)
{
    *out << room.delay_ms << "ms_" << room.gain_db << "dB_tail" << room.tail_ms << "ms";
    if (room.noise != 16)
        *out << "_noise" << room.noise;
    if (room.answer_db != 0)
        *out << "_answer" << room.answer_db << "dB";
    if (room.clip != 0)
        *out << "_clip" << room.clip;
    if (room.step_db != 0)
        *out << "_step" << room.step_db << "dBat" << room.step_at_ms << "ms";
    if (room.user_db != 0)
        *out << "_user" << room.user_db << "dB";
}

// What the microphone hears of `played`: the direct echo, then a decaying tail of reflections,
// and noise.
std::vector<double> echo_of(const samples &played, const room_case &room)
{
    const double gain = std::pow(10.0, -room.gain_db / 20.0);
    const double step = std::pow(10.0, room.step_db / 20.0);
    const std::size_t step_at = static_cast<std::size_t>(room.step_at_ms) * per_ms;
    // What leaves the speaker: turned up at the step, rounded off near its limit.
    std::vector<double> sound(played.size());
    for (std::size_t n = 0; n < played.size(); ++n) {
        const double x = played[n] * (room.step_db != 0 && n >= step_at ? step : 1.0);
        sound[n] = room.clip > 0 ? room.clip * std::tanh(x / room.clip) : x;
    }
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
                sum += weight * sound[n - delay - lag];
        noise = noise * 1664525u + 1013904223u;
        heard[n] = gain * sum + (static_cast<double>(noise >> 16) / 65536.0 - 0.5) * 2 * room.noise;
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
// `ahead_ms` before it is heard, the hint being that lead. `model_frames`, if given, is set to
// the frames the linear model judged since it last started.
samples cancel(const samples &played, const std::vector<double> &mic, int ahead_ms,
               std::uint64_t *model_frames = nullptr)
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
    if (model_frames != nullptr)
        *model_frames = echo_canceller_model_levels(canceller).value_or(echo_model_levels{}).frames;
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

// The frames of an answer as the program plays them: `before` frames of silence, then the answer
// (`answer` frames of the speech from `from`), then `after` frames of silence.
constexpr std::size_t before = 30, after = 50; // frames of 10 ms
constexpr std::size_t lead = 10; // frames written to the speaker before they are heard

samples answer_of(const samples &voice, std::size_t from, std::size_t answer, double louder_db = 0)
{
    samples played((before + answer + after) * frame, 0);
    const double gain = std::pow(10.0, louder_db / 20.0);
    std::transform(voice.begin() + static_cast<std::ptrdiff_t>(from),
                   voice.begin() + static_cast<std::ptrdiff_t>(from + answer * frame),
                   played.begin() + before * frame,
                   [gain](std::int16_t x) { return to_sample(x * gain); });
    return played;
}

// What the speech service, hearing the cleaned sound too, has said by frame `n`: the cleaned
// frame where it last heard speech begin.
using service_ear = std::function<std::optional<std::uint64_t>(std::size_t n)>;

// Listens to `mic` while `played` sounds, from a fresh start as the program listens to every
// answer, with the service's word when given: the frame at which the user was heard over it,
// or -1.
long listen_over(const samples &played, const std::vector<double> &mic, std::size_t answer,
                 const service_ear &service = {})
{
    barge_in_data barge;
    EXPECT_TRUE(barge_in_open(barge));
    const auto write = [&](std::size_t at) {
        barge_in_played(barge, reinterpret_cast<const char *>(played.data() + at * frame), frame);
    };
    for (std::size_t n = 0; n < mic.size() / frame; ++n) {
        // As the program plays it: `lead` frames are written before the speaker starts, and
        // each frame heard makes room for the next.
        // After the answer it drains what the speaker holds, whose delay shrinks as it does.
        const bool sounding = n >= before && n < before + answer + lead;
        if (n == before)
            for (std::size_t at = before; at <= before + lead; ++at)
                write(at);
        else if (sounding && n < before + answer)
            write(n + lead);
        for (std::size_t i = 0; i < frame; ++i)
            barge.near.push_back(to_sample(mic[n * frame + i]));
        if (service)
            barge.service_onset = service(n);
        const std::size_t held = n < before + answer ? lead : before + answer + lead - n;
        if (barge_in_hear(barge, sounding ? static_cast<std::int64_t>(held * frame) : 0, sounding))
            return static_cast<long>(n);
    }
    return -1;
}

constexpr std::size_t words_onset = 24202; // where the user's words begin in their recording
// Of speech before the user counts as heard: 17 frames, the frame the words begin in the first
// (which may hold their first few ms only).
constexpr double sustained_ms = 160.0;

// The microphone of a room whose user says `words` (made `gain` louder) from sample `at` on.
std::vector<double> with_words(std::vector<double> mic, const samples &words, std::size_t at,
                               double gain = 1.0)
{
    for (std::size_t n = 0; n < words.size() && at + n < mic.size(); ++n)
        mic[at + n] += words[n] * gain;
    return mic;
}

// How long after the first word of words said from sample `at` the frame `heard` ended, in ms.
double after_onset_ms(long heard, std::size_t at)
{
    return (static_cast<double>(heard + 1) * frame - static_cast<double>(at + words_onset)) /
           per_ms;
}

// The speech service that hears words said from sample `at` begin (it names their first whole
// frame) and says so 80 ms later.
service_ear hears_words_from(std::size_t at)
{
    const std::uint64_t words_frame = (at + words_onset + frame - 1) / frame;
    return [words_frame](std::size_t n) {
        return n >= words_frame + 8 ? std::optional<std::uint64_t>(words_frame) : std::nullopt;
    };
}

// The figures sorted, and their least, median and greatest as a test property.
std::string min_median_max(std::vector<double> &figures)
{
    std::sort(figures.begin(), figures.end());
    return std::to_string(static_cast<int>(figures.front())) + " " +
           std::to_string(static_cast<int>(figures[figures.size() / 2])) + " " +
           std::to_string(static_cast<int>(figures.back()));
}

// Twenty answers in each room: whatever the canceller leaves of the echo while it fits the
// room, the detector never takes it for the user speaking over the answer.
void expect_twenty_answers_alone(const room_case &room)
{
    const samples voice = load_pcm("long_speech.pcm");
    constexpr std::size_t answer = 300, answers = 20;
    const std::size_t step = (voice.size() / frame - answer) / (answers - 1);
    // The service hears the answer's residue too, and may take it for speech: at its worst it
    // says at every moment that speech began 100 ms ago, and so agrees with every stretch the
    // detector weighs and lengthens each as much as it may.
    const service_ear always = [](std::size_t n) {
        return std::optional<std::uint64_t>(n >= 10 ? n - 10 : 0);
    };
    for (const bool with_service : {false, true}) {
        std::vector<std::size_t> interrupted;
        for (std::size_t k = 0; k < answers; ++k) {
            const samples played = answer_of(voice, k * step * frame, answer, room.answer_db);
            if (listen_over(played, echo_of(played, room), answer,
                            with_service ? always : service_ear()) >= 0)
                interrupted.push_back(k);
        }
        EXPECT_TRUE(interrupted.empty())
            << interrupted.size() << " of " << answers << " answers interrupted themselves"
            << (with_service ? " with a service that always hears speech" : "") << ", the first "
            << interrupted.front();
    }
}

class AnswerAloneRoom : public ::testing::TestWithParam<room_case> {};

TEST_P(AnswerAloneRoom, TwentyAnswersNeverInterruptThemselves)
{
    expect_twenty_answers_alone(GetParam());
}

// The user speaks over the answer at moments spread over it, and is heard every time after
// 170 ms of speech, soon enough that the speaker falls silent about 300 ms after the first
// word (the canceller holds back the first 50 ms of a voice that talks over the echo, and the
// program stops the sound within a period of hearing). In the first seconds the canceller is
// still fitting the room, and what the microphone hears is not judged until it has: a user
// who speaks then is heard once it is done.
TEST_P(AnswerAloneRoom, TheUserIsHeardOverItInTime)
{
    const samples voice = load_pcm("long_speech.pcm");
    const samples words = load_pcm("question_with_pause.pcm");
    constexpr std::size_t answer = 600;
    const samples played = answer_of(voice, 0, answer);
    const std::vector<double> echo = echo_of(played, GetParam());
    std::string figures;
    std::string agreed_figures;
    for (std::size_t at_ms = 1000; at_ms <= 5000; at_ms += 500) {
        const double within_ms = at_ms < 1500 ? 800.0 : 330.0;
        const std::size_t at = (before * 10 + at_ms) * per_ms;
        const std::vector<double> mic = with_words(echo, words, at);
        const auto after_ms = [at](long heard) { return after_onset_ms(heard, at); };
        const long heard = listen_over(played, mic, answer);
        ASSERT_GE(heard, 0) << "not heard " << at_ms << " ms into the answer";
        EXPECT_LE(after_ms(heard), within_ms) << at_ms << " ms into the answer";
        EXPECT_GE(after_ms(heard), sustained_ms)
            << "heard before 17 frames of speech, " << at_ms << " ms in";
        figures += std::to_string(static_cast<int>(after_ms(heard))) + " ";
        // The service hears the words begin too and says so 80 ms later: from 2 s into the
        // answer, when the canceller holds the loudest room too, the stop comes within 230 ms of
        // the first word, and never before 17 frames of it.
        const long agreed = listen_over(played, mic, answer, hears_words_from(at));
        ASSERT_GE(agreed, 0) << "not heard with the service " << at_ms << " ms into the answer";
        EXPECT_LE(agreed, heard) << at_ms << " ms into the answer";
        EXPECT_LE(after_ms(agreed), at_ms < 2000 ? within_ms : 230.0)
            << "with the service, " << at_ms << " ms into the answer";
        EXPECT_GE(after_ms(agreed), sustained_ms)
            << "heard before 17 frames of speech, " << at_ms << " ms in";
        agreed_figures += std::to_string(static_cast<int>(after_ms(agreed))) + " ";
    }
    RecordProperty("heard_after_ms", figures);
    RecordProperty("heard_after_ms_with_service", agreed_figures);
}

// The rooms the program is tried in end to end.
INSTANTIATE_TEST_SUITE_P(DelayGainTail, AnswerAloneRoom,
                         ::testing::Values(room_case{30, 0, 0}, room_case{80, 6, 40},
                                           room_case{200, 12, 80}, room_case{150, 6, 60},
                                           room_case{120, 3, 100}));

// Rooms where, over the answer's loudest words, the canceller mutes the user after a first
// word too short for the detector alone: the echo 20 dB down with a short tail, and 6 dB down
// with a long one into a noisy microphone, the answer at -20 dBFS and the user as loud as the
// echo. With the service's word on the onset (given 80 ms after it) the stop comes in time.
class MutedRoom : public ::testing::TestWithParam<room_case> {};

TEST_P(MutedRoom, WithTheServiceTheFirstWordIsEnough)
{
    const room_case &room = GetParam();
    const samples voice = load_pcm("long_speech.pcm");
    const samples words = load_pcm("question_with_pause.pcm");
    constexpr std::size_t answer = 600;
    const samples played = answer_of(voice, 0, answer, room.answer_db);
    const std::vector<double> echo = echo_of(played, room);
    const double gain = std::pow(10.0, room.user_db / 20.0);
    std::vector<double> figures;
    for (std::size_t at_ms = 2000; at_ms <= 5000; at_ms += 250) {
        const std::size_t at = (before * 10 + at_ms) * per_ms;
        const long heard =
            listen_over(played, with_words(echo, words, at, gain), answer, hears_words_from(at));
        ASSERT_GE(heard, 0) << "not heard " << at_ms << " ms into the answer";
        const double after_ms = after_onset_ms(heard, at);
        EXPECT_GE(after_ms, sustained_ms)
            << "heard before 17 frames of speech, " << at_ms << " ms in";
        figures.push_back(after_ms);
    }
    RecordProperty("heard_after_ms_min_median_max", min_median_max(figures));
    EXPECT_LE(figures[figures.size() / 2], 300.0);
}

TEST_P(MutedRoom, TwentyAnswersNeverInterruptThemselves)
{
    expect_twenty_answers_alone(GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    MutedAfterTheFirstWord, MutedRoom,
    ::testing::Values(
        room_case{.delay_ms = 20, .gain_db = 20, .tail_ms = 50, .answer_db = 6, .user_db = -14},
        room_case{.delay_ms = 20,
                  .gain_db = 6,
                  .tail_ms = 200,
                  .noise = 200,
                  .answer_db = 6,
                  .user_db = 0}));

// Harder rooms, with the answer spoken at -20 dBFS as speech synthesis delivers it: an echo
// louder than the answer with a long tail, a noisy microphone (about -49 dBFS, where a floor
// that only learns from quiet frames never learns it), and the volume turned up 16 dB in the
// middle of the answer.
class HarderRoom : public ::testing::TestWithParam<room_case> {};

TEST_P(HarderRoom, TwentyAnswersNeverInterruptThemselves)
{
    expect_twenty_answers_alone(GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    LoudNoisyTurnedUp, HarderRoom,
    ::testing::Values(room_case{.delay_ms = 60, .gain_db = -6, .tail_ms = 150, .answer_db = 6},
                      room_case{.delay_ms = 20, .gain_db = 0, .tail_ms = 200, .noise = 200},
                      room_case{.delay_ms = 300,
                                .gain_db = 14,
                                .tail_ms = 120,
                                .answer_db = 6,
                                .step_db = 16,
                                .step_at_ms = 1500}));

// Loud rooms: the echo as loud as the answer or louder (the volume up, the speaker beside the
// microphone), the answer at -20 or -30 dBFS, the volume turned up 16 dB mid-answer, and the
// user as loud as the echo. The answer never stops itself, and the user is heard every time,
// most often within 300 ms of the first word; the latest are in the first moments, while the
// canceller still fits the room.
class LoudRoom : public ::testing::TestWithParam<room_case> {};

TEST_P(LoudRoom, TwentyAnswersNeverInterruptThemselves)
{
    expect_twenty_answers_alone(GetParam());
}

// The user heard over the echo from 1 s into the answer to 5 s, every time, within `latest_ms`
// of the first word and most often within `median_ms`.
void expect_the_user_heard(const room_case &room, double latest_ms, double median_ms)
{
    const samples voice = load_pcm("long_speech.pcm");
    const samples words = load_pcm("question_with_pause.pcm");
    constexpr std::size_t answer = 600;
    const samples played = answer_of(voice, 0, answer, room.answer_db);
    const std::vector<double> echo = echo_of(played, room);
    // The recording's level and the answer's are alike; after a volume step the user is as
    // loud as the echo became.
    const double gain =
        std::pow(10.0, (room.answer_db - room.gain_db + room.step_db + room.user_db) / 20.0);
    std::vector<double> figures;
    for (std::size_t at_ms = 1000; at_ms <= 5000; at_ms += 250) {
        const std::size_t at = (before * 10 + at_ms) * per_ms;
        const long heard = listen_over(played, with_words(echo, words, at, gain), answer);
        ASSERT_GE(heard, 0) << "not heard " << at_ms << " ms into the answer";
        const double after_ms = after_onset_ms(heard, at);
        EXPECT_LE(after_ms, latest_ms) << at_ms << " ms into the answer";
        EXPECT_GE(after_ms, sustained_ms)
            << "heard before 17 frames of speech, " << at_ms << " ms in";
        figures.push_back(after_ms);
    }
    ::testing::Test::RecordProperty("heard_after_ms_min_median_max", min_median_max(figures));
    EXPECT_LE(figures[figures.size() / 2], median_ms);
}

TEST_P(LoudRoom, TheUserAsLoudAsTheEchoIsHeard)
{
    expect_the_user_heard(GetParam(), 1000.0, 300.0);
}

// The user 6 dB under a loud echo: the canceller mutes all but a syllable or two as double
// talk, and only the linear model's residue shows the words (without it they went unheard).
// Not soon in these rooms, whose voices differ from the bench's: within 3 s, most often 0.75.
class UnderTheEchoRoom : public ::testing::TestWithParam<room_case> {};

TEST_P(UnderTheEchoRoom, TheUserIsHeard)
{
    expect_the_user_heard(GetParam(), 3000.0, 750.0);
}

TEST_P(UnderTheEchoRoom, TwentyAnswersNeverInterruptThemselves)
{
    expect_twenty_answers_alone(GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    SixDbUnder, UnderTheEchoRoom,
    ::testing::Values(
        room_case{.delay_ms = 20, .gain_db = 6, .tail_ms = 200, .noise = 200, .user_db = -6},
        room_case{.delay_ms = 20, .gain_db = 20, .tail_ms = 50, .answer_db = -10, .user_db = -6},
        room_case{.delay_ms = 300, .gain_db = 6, .tail_ms = 200, .answer_db = -10, .user_db = -6}));

INSTANTIATE_TEST_SUITE_P(
    EchoAsLoudOrLouder, LoudRoom,
    ::testing::Values(room_case{.delay_ms = 20, .gain_db = 0, .tail_ms = 0, .answer_db = 6},
                      room_case{.delay_ms = 120, .gain_db = -3, .tail_ms = 100, .answer_db = 6},
                      room_case{.delay_ms = 250, .gain_db = -6, .tail_ms = 200, .answer_db = 6},
                      room_case{.delay_ms = 60, .gain_db = -6, .tail_ms = 150, .answer_db = -4},
                      room_case{.delay_ms = 100,
                                .gain_db = 10,
                                .tail_ms = 100,
                                .answer_db = 6,
                                .step_db = 16,
                                .step_at_ms = 1500}));

// More loud rooms the answer plays alone in: the echo as loud as the answer, 3 dB over an
// answer at -30 dBFS, and a speaker that clips softly with the echo 6 dB over it.
INSTANTIATE_TEST_SUITE_P(
    LoudClipped, HarderRoom,
    ::testing::Values(
        room_case{.delay_ms = 80, .gain_db = 0, .tail_ms = 60, .answer_db = 6},
        room_case{.delay_ms = 150, .gain_db = -6, .tail_ms = 120, .answer_db = 6, .clip = 6000}));

// The linear model, handed each far frame with the microphone's frame its echo begins in
// (the room's delay here being the lead the program gives it): the levels frame by frame.
std::vector<echo_model_levels> model_levels(const samples &played, const std::vector<double> &mic)
{
    echo_model_data model;
    echo_model_reset(model);
    std::vector<echo_model_levels> out;
    samples heard(frame);
    for (std::size_t k = 0; k < mic.size() / frame; ++k) {
        for (std::size_t i = 0; i < frame; ++i)
            heard[i] = to_sample(mic[k * frame + i]);
        out.push_back(echo_model_process(model, played.data() + k * frame, heard.data()));
    }
    return out;
}

double mean_db(const std::vector<echo_model_levels> &levels, std::size_t from, std::size_t to,
               double echo_model_levels::*which)
{
    double sum = 0;
    for (std::size_t k = from; k < to; ++k)
        sum += std::pow(10.0, levels[k].*which / 10.0);
    return 10.0 * std::log10(sum / static_cast<double>(to - from));
}

// The most that two frames in a row from `from` to `to` both reach of `measure`.
double most_two_in_a_row(const std::vector<echo_model_levels> &levels, std::size_t from,
                         std::size_t to,
                         const std::function<double(const echo_model_levels &)> &measure)
{
    double most = -100;
    for (std::size_t k = from + 1; k < to; ++k)
        most = std::max(most, std::min(measure(levels[k - 1]), measure(levels[k])));
    return most;
}

class EchoModelRoom : public ::testing::TestWithParam<room_case> {};

// Without a suppressor the model takes less off than the canceller, but what it takes is the
// echo's alone: a voice over it comes through nearly whole from its first frames.
TEST_P(EchoModelRoom, TakesOffTheEchoAndKeepsAVoiceOverIt)
{
    samples played = load_pcm("long_speech.pcm");
    played.resize(8 * 48000);
    const std::vector<double> echo = echo_of(played, GetParam());
    const auto alone = model_levels(played, echo);
    const double removed = mean_db(alone, 200, alone.size(), &echo_model_levels::heard_db) -
                           mean_db(alone, 200, alone.size(), &echo_model_levels::residue_db);
    RecordProperty("removed_db", static_cast<int>(removed));
    EXPECT_GE(removed, 12.0);

    // The user's words 6 dB under the echo from 4 s on.
    const samples words = load_pcm("question_with_pause.pcm");
    const std::size_t at = 4 * 48000 - words_onset;
    const double echo_db = mean_db(alone, 100, alone.size(), &echo_model_levels::heard_db);
    const double words_db = 10.0 * std::log10(power(words, words_onset, words_onset + 48000));
    const double gain = std::pow(10.0, (echo_db + 90.3 - 6.0 - words_db) / 20.0);
    const auto over = model_levels(played, with_words(echo, words, at, gain));
    // Its first 100 ms, every frame (the words' first frame is 400; the levels lag a block).
    std::string firsts;
    double lowest = 100;
    for (std::size_t k = 401; k <= 410; ++k) {
        const double stands = over[k].residue_db - alone[k].residue_db;
        firsts += std::to_string(static_cast<int>(stands)) + " ";
        lowest = std::min(lowest, stands);
    }
    RecordProperty("first_frames_db", firsts);
    EXPECT_GE(lowest, 6.0) << firsts;

    // Beyond what its uncertainty explains, echo alone never stands two frames in a row as far
    // as the detector needs in any room; a voice under it does, within its first 100 ms.
    const auto unexplained = [](const echo_model_levels &l) { return l.unexplained_db; };
    const double echo_most = most_two_in_a_row(alone, 200, alone.size(), unexplained);
    const double voice_most = most_two_in_a_row(over, 401, 411, unexplained);
    RecordProperty("unexplained_echo_voice_db", std::to_string(static_cast<int>(echo_most)) + " " +
                                                    std::to_string(static_cast<int>(voice_most)));
    EXPECT_LT(echo_most, 12.0);
    EXPECT_GT(voice_most, 12.0);
}

INSTANTIATE_TEST_SUITE_P(
    DelayGainTail, EchoModelRoom,
    ::testing::Values(room_case{60, 0, 200}, room_case{60, -6, 120}, room_case{100, 6, 200},
                      room_case{.delay_ms = 60, .gain_db = 0, .tail_ms = 200, .noise = 200},
                      room_case{.delay_ms = 60, .gain_db = -6, .tail_ms = 120, .clip = 6000}));

// A speaker that clips hard leaves an echo the linear model takes only 5-8 dB off. There the
// detector heeds a frame that stands out by both measures at once: 8 dB over the echo the model
// predicts and 12 dB beyond what its uncertainty explains. Echo alone never does two frames in
// a row; a voice 3 dB under the echo does within its first 100 ms.
TEST(EchoModel, AClippedEchoNeverStandsOutByBothMeasuresWhereAVoiceDoes)
{
    samples played = load_pcm("long_speech.pcm");
    played.resize(8 * 48000);
    for (auto &x : played)
        x = to_sample(x * 2.0); // the answer 6 dB louder, as speech synthesis delivers it
    const samples words = load_pcm("question_with_pause.pcm");
    const std::size_t at = 4 * 48000 - words_onset;
    const double words_db = 10.0 * std::log10(power(words, words_onset, words_onset + 48000));
    // How far a frame stands out by the lesser of the two measures.
    const auto stands = [](const echo_model_levels &l) {
        return std::min(l.residue_db - l.echo_db - 8.0, l.unexplained_db - 12.0);
    };
    for (const double clip : {2000.0, 3000.0, 4000.0}) {
        SCOPED_TRACE(clip);
        const room_case room{
            .delay_ms = 60, .gain_db = -6, .tail_ms = 200, .noise = 100, .clip = clip};
        const std::vector<double> echo = echo_of(played, room);
        const auto alone = model_levels(played, echo);
        const double removed = mean_db(alone, 200, alone.size(), &echo_model_levels::heard_db) -
                               mean_db(alone, 200, alone.size(), &echo_model_levels::residue_db);
        EXPECT_GT(removed, 4.0);
        EXPECT_LT(removed, 8.0);
        const double echo_db = mean_db(alone, 100, alone.size(), &echo_model_levels::heard_db);
        const double gain = std::pow(10.0, (echo_db + 90.3 - 3.0 - words_db) / 20.0);
        const auto over = model_levels(played, with_words(echo, words, at, gain));
        EXPECT_LT(most_two_in_a_row(alone, 200, alone.size(), stands), 0.0);
        EXPECT_GT(most_two_in_a_row(over, 401, 411, stands), 0.0);
    }
}

// Until the room's delay is found the model takes it to be as slow as a room may be; found
// so, the model goes on with what it learnt, where a shorter one starts it anew.
TEST(EchoCanceller, TheModelKeepsWhatItLearntWhereTheRoomIsAsSlowAsTaken)
{
    samples played = load_pcm("long_speech.pcm");
    played.resize(4 * 48000);
    const std::uint64_t frames = played.size() / frame;
    std::uint64_t slow = 0, quick = 0;
    cancel(played, echo_of(played, room_case{300, 0, 120}), 100, &slow);
    cancel(played, echo_of(played, room_case{60, 0, 120}), 100, &quick);
    EXPECT_EQ(slow, frames);
    EXPECT_GT(quick, 0u);
    EXPECT_LT(quick, frames - 30);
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
