// What a turn reports: the stage timer, the --timings lines and the --json object.
#include "app/report.hpp"
#include "app/languages.hpp"
#include "console/account.hpp"
#include "console/streams.hpp"
#include "net/session.hpp"

#include "app/json_report.hpp"
#include "console/messages.hpp"

#include <cstdio>
#include <string>
#include <utility>

// Tells how long a turn's stages took, how the turn ended and what went wrong in it. A stage's
// time is reported when its timer is destroyed, so the timer's scope decides what is measured.
// Failures are shown as they happen and also gathered in the turn's record, from which the JSON
// object later draws the reason of a failed turn. The JSON object and the timing lines both read
// that record without changing it, and both take the turn's length up to the moment they are
// called, so a late call lengthens it.
stage_timer::~stage_timer()
{
    account_verbose(msg::stage_time, stage_, seconds_between(start_, turn_clock::now()));
}

// A null reason means the status alone says enough or, for a failed turn, that the caller must
// find the reason in the record. Barge-in and interrupt share one status and differ only in the
// reason.
report_status_data report_status(const turn_result &result)
{
    switch (result.outcome) {
    case turn_outcome::answered:
        return {"answered", nullptr};
    case turn_outcome::no_speech:
        return {"no_speech", msg::report_no_speech};
    case turn_outcome::closing_phrase:
        return {"closing_phrase", msg::report_closing_phrase};
    case turn_outcome::barged_in:
        return {"interrupted", msg::report_barged_in};
    case turn_outcome::interrupted:
        return {"interrupted", msg::report_interrupted};
    case turn_outcome::failed:
        break;
    }
    return {"failed", nullptr};
}

void report_failure(turn_record &record, failure what)
{
    // Shown before it is stored, because the next line moves `what` away.
    account_failure(what);
    failure_append(record.told, std::move(what));
}

namespace {

// Why the turn failed: what it was told went wrong, else the stage it stopped in.
std::string turn_failure_reason(const turn_record &record, const turn_result &result)
{
    std::string reason = failure_reason(record.told);
    if (reason.empty()) {
        char text[64];
        // The size bound cuts a long text to 63 characters and the terminating null.
        std::snprintf(text, sizeof text, msg::report_stage_failed, result.stage);
        reason = text;
    }
    return reason;
}

} // namespace

void report_turn(const settings_data &settings, const turn_record &record,
                 const turn_result &result, const std::vector<curl_timing_data> &exchanges,
                 std::uint32_t number)
{
    if (!settings.json)
        return;
    std::fflush(stdout); // what the turn printed comes first, and may hold the reason
    report_turn_data report;
    report.turn = number;
    const report_status_data status = report_status(result);
    report.status = status.status;
    // An answered turn matches neither branch, so its reason stays unset.
    if (status.reason != nullptr)
        report.reason = status.reason;
    else if (result.outcome == turn_outcome::failed)
        report.reason = turn_failure_reason(record, result);
    report.stage = result.stage;
    report.question = record.question;
    report.transcript = record.transcript;
    report.answer = record.answer;
    report.model = settings.anthropic_model;
    report.voice = languages_spoken_in(settings, record.language).tts_model;
    report.exchanges = exchanges;
    if (record.recording) {
        report.recording_s = static_cast<double>(record.recording->frames) / turn_frames_per_second;
        report.recording_wall_s = record.recording_wall_s;
    }
    // Counted from the question's end, whereas the turn's length below counts from the turn's
    // start and so includes the listening.
    if (record.first_sample_at)
        report.first_sample_s = seconds_between(record.question_ended_at, *record.first_sample_at);
    report.turn_s = seconds_between(record.started_at, turn_clock::now());
    // Set even when both counts are zero, so that asking early without success differs from not
    // asking early at all.
    if (record.asks_early)
        report.early_answers = std::make_pair(record.early_asked, record.early_used);
    report.local_voice = record.local_voice;
    report.local_voice_reason = record.local_voice_reason;
    report_write(report);
}

void report_timings(const turn_record &record, const std::vector<curl_timing_data> &exchanges)
{
    if (record.recording)
        std::fprintf(stderr, msg::timing_recording,
                     static_cast<double>(record.recording->frames) / turn_frames_per_second,
                     record.recording_wall_s);
    if (const auto &live = record.live_timing) {
        // The first word's time is optional: a live transcription may end without one.
        if (live->first_word_s)
            std::fprintf(stderr, msg::timing_live, live->connect_s, *live->first_word_s,
                         live->final_s);
        else
            std::fprintf(stderr, msg::timing_live_no_word, live->connect_s, live->final_s);
    }
    for (const auto &timing : exchanges)
        std::fprintf(stderr, msg::timing_exchange, timing.endpoint, timing.connect_s,
                     timing.first_byte_s, timing.total_s);
    if (record.first_token_at)
        std::fprintf(stderr, msg::timing_first_token,
                     seconds_between(record.question_ended_at, *record.first_token_at));
    if (record.first_audio_byte_at)
        std::fprintf(stderr, msg::timing_first_audio_byte,
                     seconds_between(record.question_ended_at, *record.first_audio_byte_at));
    // For a recorded question the end is set back to where speech stopped, so this wait includes
    // the silence that followed, printed beside it. With 1.2 s of silence and a first sample 0.8 s
    // after the recording ended, it shows 2.0 s and 1.2 s.
    if (record.first_sample_at)
        std::fprintf(stderr, msg::timing_first_sample,
                     seconds_between(record.question_ended_at, *record.first_sample_at),
                     record.after_speech_s);
    if (record.asks_early)
        std::fprintf(stderr, msg::timing_early_answers, record.early_asked, record.early_used);
    std::fprintf(stderr, msg::timing_turn, seconds_between(record.started_at, turn_clock::now()));
}
