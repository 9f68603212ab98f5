// The messages of the live listen socket: a Results message's transcript and flags, and where
// a SpeechStarted message says speech began.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// Reads one message of the service: the transcript of a Results message, its flags and (in
// multilingual mode) the language mostly heard;
// nothing for other messages and for what is not one.
struct dg_live_result_message_data {
    std::string transcript;
    bool is_final = false;
    bool from_finalize = false;
    bool speech_final = false;
    double start = 0;
    double duration = 0;
    std::string language; // in multilingual mode, the first of the languages heard, if any
};
std::optional<dg_live_result_message_data> dg_live_parse(std::string_view message);

// Where a SpeechStarted message says speech began, in seconds of the stream; nothing for
// other messages.
std::optional<double> dg_live_parse_speech_started(std::string_view message);
