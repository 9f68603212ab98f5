// The messages of the turn-taking listen socket: TurnInfo, with the event that moves the turn
// on and the turn's words so far, and FatalError.
#pragma once

#include <optional>
#include <string>
#include <string_view>

enum class dg_flux_event {
    start_of_turn,     // the speaker began a turn
    update,            // the turn's words so far
    eager_end_of_turn, // the turn may have ended: worth answering, not yet worth taking
    turn_resumed,      // it had not: the speaker went on
    end_of_turn        // it has: the transcript is the turn's
};

struct dg_flux_turn_info_data {
    dg_flux_event event = dg_flux_event::update;
    std::string transcript;
    long turn_index = 0;
    double audio_window_start = 0; // seconds of the stream the words come from
    double audio_window_end = 0;
    double end_of_turn_confidence = 0;
    std::string language; // with the multilingual model, the first of those heard, if any
};

// A TurnInfo message with an event it knows; nothing for other messages and for what is not one.
std::optional<dg_flux_turn_info_data> dg_flux_parse_turn_info(std::string_view message);

// What a FatalError message says went wrong; nothing for other messages.
std::optional<std::string> dg_flux_parse_fatal_error(std::string_view message);
