// The --json report: one JSON object per turn, with stable field names.
#pragma once

#include "net/session.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// How one turn went, as the report tells it.
struct report_turn_data {
    std::uint32_t turn = 1;            // counted from 1 in a run
    const char *status = "answered";   // answered, failed, interrupted, no_speech, closing_phrase
    const char *stage = nullptr;       // where it ended when not answered: recording,
                                       // transcription, answer, speech
    std::optional<std::string> reason; // why, when not answered
    std::optional<std::string> question;
    std::optional<std::string> transcript; // none for a typed question
    std::optional<std::string> answer;
    std::string model;
    std::string voice;
    std::vector<curl_timing_data> exchanges;
    std::optional<double> recording_s;      // of audio recorded
    std::optional<double> recording_wall_s; // that recording took
    std::optional<double> first_sample_s;   // from the end of speech to the first answer sample
    double turn_s = 0;
    // Answers asked during a pause in the question, and of those the one played (0 or 1);
    // none when the turn does not ask early.
    std::optional<std::pair<unsigned, unsigned>> early_answers;
    // The local voice spoke the answer (or some of it), and why, when the speech service failed.
    bool local_voice = false;
    std::optional<std::string> local_voice_reason;
};

// The report as one line of JSON ending in a line break; invalid UTF-8 in a text is replaced.
std::string report_json(const report_turn_data &turn);

// Keeps standard output for the reports and sends everything else printed there to standard
// error; false, after saying why, when standard output cannot be had.
bool report_start();

// Writes one report on the kept standard output at once.
void report_write(const report_turn_data &turn);

// Closes the kept standard output; false, after saying why, when a report was not written.
bool report_finish();
