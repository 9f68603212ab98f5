// One turn's record (what it heard, asked, answered and when) and the result it ended with.
#pragma once

#include "audio/capture.hpp"
#include "audio/playback.hpp"
#include "runtime/failure.hpp"
#include "services/deepgram_live.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

using turn_clock = std::chrono::steady_clock;

// Recordings and answers are S16_LE mono at this rate.
inline constexpr double turn_frames_per_second = 48000.0;

inline double seconds_between(turn_clock::time_point from, turn_clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

// What the turn learned along the way, for the reports and the conversation.
struct turn_record {
    const char *stage = "recording"; // the one under way, or where the turn stopped
    std::optional<std::string> transcript;
    std::optional<std::string> question;
    std::optional<std::string> answer; // cut short: what was heard of it

    // What the stages found, read once by turn_run into the turn's result.
    bool listened = false;                  // the recording ended before any interrupt
    bool silent = false;                    // nothing was heard
    bool closing = false;                   // the user said a closing phrase
    bool barged_in = false;                 // the user spoke over the answer
    std::vector<std::int16_t> interrupting; // those words, for the next question
    failure told; // what went wrong, as the user was told it: the reason --json gives
    // The answer's language as the transcription heard it (multilingual mode), and whether the
    // local voice spoke (some of) it, with why when the speech service could not.
    std::optional<std::string> language;
    bool local_voice = false;
    std::optional<std::string> local_voice_reason;

    // The timeline.
    turn_clock::time_point started_at = turn_clock::now();
    turn_clock::time_point question_ended_at = started_at;     // the end of speech
    std::optional<turn_clock::time_point> first_token_at;      // of a streamed answer
    std::optional<turn_clock::time_point> first_audio_byte_at; // of its first piece
    std::optional<turn_clock::time_point> first_sample_at;

    std::optional<audio_recording_data> recording;
    double recording_wall_s = 0;
    double after_speech_s = 0; // audio recorded after the speech ended
    std::optional<dg_live_timing_data> live_timing;

    // Answers asked during a pause in the question, and of those the ones played; reported
    // only when the turn asks early.
    bool asks_early = false;
    unsigned early_asked = 0;
    unsigned early_used = 0;
};

// How a turn ended.
enum class turn_outcome { answered, no_speech, closing_phrase, barged_in, interrupted, failed };

struct turn_result {
    turn_outcome outcome = turn_outcome::failed;
    const char *stage = nullptr; // where the turn stopped; null when every stage completed
    int signal = 0;              // the signal that interrupted it, or 0
};
