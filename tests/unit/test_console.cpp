// The console's pure pieces: the status line's text, the level meter, the earcons and the
// JSON report.
#include "app/json_report.hpp"
#include "audio/earcons.hpp"
#include "console/status_line.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <string>
#include <vector>

namespace {

std::size_t columns(const std::string &text)
{
    std::size_t count = 0;
    for (char c : text)
        count += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    return count;
}

// Leaves every other field at its default, so a row built with this depends on the phase and the
// time alone.
status_view_data phase(status_phase which, double elapsed_s = 0)
{
    status_view_data view;
    view.phase = which;
    view.elapsed_s = elapsed_s;
    return view;
}

// Feeds the levels one at a time, oldest first, as a running meter would receive them. A window_s
// of 0 stands for no limit, and the line then shows no time left.
status_view_data listening(double elapsed_s, double window_s, std::vector<std::uint8_t> levels,
                           int width = 80)
{
    status_view_data view;
    view.phase = status_phase::listening;
    view.elapsed_s = elapsed_s;
    view.window_s = window_s;
    for (std::uint8_t level : levels) {
        // The rotation brings the oldest level to the back, where the next statement overwrites
        // it, so the newest level is last and the given order is kept.
        std::rotate(view.levels.begin(), view.levels.begin() + 1, view.levels.end());
        view.levels.back() = level;
    }
    // The count is of all levels given, not of those that fit: ten levels make it 10, and the
    // formatter must still draw only eight bars.
    view.level_count = levels.size();
    view.width = width;
    return view;
}

TEST(StatusLine, ShowsEachPhase)
{
    // Level n is drawn as the character U+2581 + n, so 0, 2, 5, 6, 4 become 2581, 2583, 2586,
    // 2587, 2585. Times are rounded to a tenth: 2.44 s of a 5 s window shows 2.4 and leaves 2.56,
    // shown as 2.6. The exact tie 1.25 is expected as 1.2.
    struct row {
        status_view_data view;
        std::string line;
    } rows[] = {
        {listening(2.44, 5, {0, 2, 5, 6, 4}),
         "\u25cf listening 2.4 s \u2581\u2583\u2586\u2587\u2585  2.6 s left"},
        {listening(0.05, 0, {}), "\u25cf listening 0.1 s"},
        {listening(7, 5, {7}), "\u25cf listening 7.0 s \u2588  0.0 s left"}, // never negative
        {listening(1, 0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),                    // only the newest bars
         "\u25cf listening 1.0 s \u2581\u2581\u2581\u2581\u2581\u2581\u2581\u2581"},
        {phase(status_phase::transcribing, 0.5), "transcribing\u2026 0.5 s"},
        {phase(status_phase::thinking, 1.25), "thinking\u2026 1.2 s"},
        {phase(status_phase::fetching_speech, 2), "fetching speech\u2026 2.0 s"},
        {phase(status_phase::speaking, 3), "speaking\u2026 (Ctrl-C to stop)"},
        {phase(status_phase::idle, 3), ""},
    };
    for (const row &r : rows)
        EXPECT_EQ(status_format(r.view), r.line);

    // With push_to_talk set, the hint on how to end takes the place after the bars.
    status_view_data push = listening(1, 0, {3});
    push.push_to_talk = true;
    EXPECT_EQ(status_format(push), "\u25cf listening 1.0 s \u2584  Enter or Space ends");
    status_view_data waiting;
    waiting.phase = status_phase::waiting;
    EXPECT_EQ(status_format(waiting), "\u25cb press Enter or Space to speak (Ctrl-C to quit)");
}

TEST(StatusLine, FitsTheWidthAndKeepsTheNewestWords)
{
    status_view_data view = listening(1, 0, {4, 4});
    view.interim = "what is the capital of france";
    EXPECT_EQ(status_format(view),
              "\u25cf listening 1.0 s \u2585\u2585  what is the capital of france");
    // The text may fill at most width - 1 columns, yet something must remain at any width: for 2,
    // 1 and 0 the bound is one column.
    for (int width : {60, 40, 30, 20, 10, 2, 1, 0}) {
        view.width = width;
        const std::string line = status_format(view);
        // The maximum is taken in int before the cast; subtracting in std::size_t would wrap at
        // width 0 and let any length pass.
        EXPECT_LE(columns(line), static_cast<std::size_t>(std::max(width - 1, 1))) << width;
        EXPECT_FALSE(line.empty()) << width;
    }
    // 35 columns are allowed. The state, bars and spacing take 22, the ellipsis one, and the last
    // 12 characters of the interim words fill the rest: those words are cut from the front.
    view.width = 36;
    EXPECT_EQ(status_format(view), "\u25cf listening 1.0 s \u2585\u2585  \u2026al of france");
    // Too narrow even for the state, so the line is now cut at its end: eight columns and the
    // ellipsis make nine.
    view.width = 10;
    EXPECT_EQ(status_format(view), "\u25cf listen\u2026");

    // The first ellipsis belongs to the phase's text, the second marks the cut: ten columns kept
    // and one for the mark make 11.
    status_view_data speaking = phase(status_phase::speaking);
    speaking.width = 12;
    EXPECT_EQ(status_format(speaking), "speaking\u2026 \u2026");
}

TEST(StatusLine, MeterFollowsLoudness)
{
    // The samples start as zeros, which is the silence tested first; the rows below then overwrite
    // the same buffer.
    std::vector<std::int16_t> samples(2400);
    EXPECT_EQ(status_level_of(samples.data(), samples.size()), 0); // a dead microphone
    EXPECT_EQ(status_level_of(samples.data(), 0), 0);
    // Decibels are relative to the peak 32767, so -52 gives an amplitude of 82 and -8 gives 13045.
    // The rows at -59 and -52 lie on either side of the step from level 0 to 1.
    struct row {
        double decibels;
        std::uint8_t level;
    } rows[] = {{-70, 0}, {-59, 0}, {-52, 1}, {-29, 4}, {-8, 6}, {-0.1, 7}};
    for (const row &r : rows) {
        // A square wave's level is its amplitude.
        const auto amplitude =
            static_cast<std::int16_t>(std::lround(32767 * std::pow(10, r.decibels / 20)));
        for (std::size_t i = 0; i < samples.size(); ++i)
            samples[i] = static_cast<std::int16_t>(i % 2 ? amplitude : -amplitude);
        EXPECT_EQ(status_level_of(samples.data(), samples.size()), r.level) << r.decibels;
    }
}

// Frequency by zero crossings, over the samples that are not silence.
double frequency_of(const std::vector<std::int16_t> &samples, std::size_t from, std::size_t to)
{
    // Zero counts as not negative, so a stretch of silence adds no crossings, though its length
    // still lowers the result. The range must hold at least one sample.
    int crossings = 0;
    for (std::size_t i = from + 1; i < to; ++i)
        crossings += (samples[i - 1] < 0) != (samples[i] < 0) ? 1 : 0;
    // A cycle crosses zero twice: 176 crossings in 4800 samples are 88 cycles in 0.1 s, or 880 Hz.
    return crossings / 2.0 / (static_cast<double>(to - from) / 48000);
}

TEST(Earcons, SoftShortAndLowerAtTheEnd)
{
    const auto starts = earcon_samples(earcon_kind::listening_starts);
    const auto ends = earcon_samples(earcon_kind::listening_ends);
    const auto failed = earcon_samples(earcon_kind::turn_failed);
    for (const auto *tone : {&starts, &ends, &failed}) {
        // Must stop the test here, since front and back below need at least one sample.
        ASSERT_FALSE(tone->empty());
        // 24000 samples, half a second.
        EXPECT_LE(tone->size(), 48000u / 2); // short
        int peak = 0;
        for (std::int16_t s : *tone)
            peak = std::max(peak, std::abs(static_cast<int>(s)));
        // The two bounds keep the peak between 1639 and 8190.
        EXPECT_GT(peak, 32767 / 20); // heard
        EXPECT_LT(peak, 32767 / 4);  // soft
        // Smooth edges: no click at either end.
        EXPECT_LT(std::abs(tone->front()), 200);
        EXPECT_LT(std::abs(tone->back()), 200);
    }
    EXPECT_NEAR(frequency_of(starts, 0, starts.size()), 880, 30);
    EXPECT_NEAR(frequency_of(ends, 0, ends.size()), 587, 30);
    EXPECT_LT(frequency_of(ends, 0, ends.size()), frequency_of(starts, 0, starts.size()));
    // Two falling tones with a gap of silence between them.
    const std::size_t half = failed.size() / 2;
    // Both measures below stay 1000 samples, about 21 ms, away from this middle, because silence
    // inside a range would pull its frequency down.
    EXPECT_EQ(failed[half], 0);
    EXPECT_GT(frequency_of(failed, 0, half - 1000),
              frequency_of(failed, half + 1000, failed.size()));
}

TEST(JsonReport, FieldsAndNulls)
{
    report_turn_data turn;
    turn.turn = 2;
    turn.status = "failed";
    turn.stage = "answer";
    turn.reason = "voiceqa: language model service: HTTP 401: invalid x-api-key";
    // The byte 0xff occurs nowhere in valid UTF-8, so writing it strictly would throw; the report
    // must put U+FFFD in its place.
    turn.question = "what is \xff it";
    turn.transcript = turn.question;
    turn.model = "claude-haiku-4-5";
    turn.voice = "aura-2-thalia-en";
    curl_timing_data listen;
    listen.endpoint = "listen";
    listen.request_id = "dg-1";
    listen.attempts = 1;
    listen.total_s = 0.12345;
    // The copies keep the attempts and total of the first exchange unless set again. Two share the
    // endpoint "messages", which tests what the report does with a repeated one.
    curl_timing_data messages = listen;
    messages.endpoint = "messages";
    messages.request_id = "req_1";
    curl_timing_data retried = messages;
    retried.request_id = "req_2";
    retried.attempts = 2;
    turn.exchanges = {listen, messages, retried};
    turn.recording_s = 4.992;
    turn.turn_s = 1.5;
    const std::string line = report_json(turn);
    ASSERT_EQ(line.back(), '\n');
    EXPECT_EQ(line.find('\n'), line.size() - 1); // one line
    // The ordered type keeps keys as written; the plain nlohmann::json would sort them and make
    // the check of names at the end meaningless.
    const auto report = nlohmann::ordered_json::parse(line);
    EXPECT_EQ(report["turn"], 2);
    EXPECT_EQ(report["status"], "failed");
    EXPECT_EQ(report["stage"], "answer");
    EXPECT_EQ(report["reason"], *turn.reason);
    EXPECT_EQ(report["question"], "what is \xef\xbf\xbd it"); // replaced, not thrown
    EXPECT_TRUE(report["answer"].is_null());
    // One id per endpoint, the latest winning: req_2 replaces req_1, while the timings still list
    // all three exchanges.
    EXPECT_EQ(report["request_ids"],
              nlohmann::ordered_json({{"listen", "dg-1"}, {"messages", "req_2"}}));
    EXPECT_EQ(report["timings"]["exchanges"].size(), 3u);
    EXPECT_EQ(report["timings"]["exchanges"][2]["attempts"], 2);
    // Times are rounded to the millisecond, 0.12345 to 0.123.
    EXPECT_DOUBLE_EQ(report["timings"]["exchanges"][0]["total_s"], 0.123);
    EXPECT_DOUBLE_EQ(report["timings"]["recording_s"], 4.992);
    EXPECT_TRUE(report["timings"]["first_sample_s"].is_null());
    EXPECT_TRUE(report["early_answers"].is_null()); // the turn did not ask early
    EXPECT_EQ(report["local_voice"], false);
    EXPECT_TRUE(report["local_voice_reason"].is_null());
    std::vector<std::string> names;
    for (const auto &item : report.items())
        names.push_back(item.key());
    // Compares the whole list, so a key added, dropped or moved fails here, and keys whose value
    // is null must still be present.
    EXPECT_EQ(names, (std::vector<std::string>{"turn", "status", "stage", "reason", "question",
                                               "transcript", "answer", "model", "voice",
                                               "request_ids", "timings", "early_answers",
                                               "local_voice", "local_voice_reason"}));
}

} // namespace
