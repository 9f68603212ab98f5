// The turn-taking listen socket (the flux models): the question's audio goes to the service as
// it is recorded, and the service says where the speaker's turn may end, resumes and ends.
#pragma once

#include "services/deepgram_live.hpp"

#include <optional>
#include <string>
#include <string_view>

// Whether the model is one of the turn-taking ones, which only this socket serves.
bool dg_flux_model(std::string_view model);

// How the service is to judge the end of a turn.
struct dg_flux_options_data {
    unsigned eot_timeout_ms = 5000; // silence after speech that ends a turn whatever was said
    // Set: the service says where a turn may end (EagerEndOfTurn), and when it did not.
    std::optional<double> eager_eot_threshold;
};

// The question's turns as the service told them.
struct dg_flux_turn_data {
    bool started = false;     // a turn is under way (StartOfTurn came, no EndOfTurn since)
    bool ended = false;       // the last turn ended, and none began since
    bool maybe_ended = false; // EagerEndOfTurn came, and neither TurnResumed nor EndOfTurn since
    bool end_asked = false;   // ForceEndTurn went
    std::string words;        // the turn under way's words so far
    std::string finished;     // the ended turns' transcripts, joined
    // Told once, until the caller clears them: the turn may have ended with these words, or
    // it went on after all.
    bool may_end_news = false;
    bool resumed_news = false;
    std::string may_end_words;
    // How the socket was opened: listening over the answer opens another so.
    ws_options_data opened_with;
};

// The socket's address for `listen` (its language, for the multilingual model, is a hint).
std::string dg_flux_url(const dg_listen_options &listen, const dg_flux_options_data &options);

// Begins a question on a socket of its own. False, with the reason given in verbose mode, when
// the question cannot be transcribed live (it is then uploaded).
bool dg_flux_begin(dg_live_data &live, const dg_listen_options &listen,
                   const dg_flux_options_data &options, curl_session_data &session);

// Sends recorded samples in chunks of 80 ms (20 ms once the speaker pauses), as they come, and
// takes what came back.
void dg_flux_audio(dg_live_data &live, const std::int16_t *samples, std::size_t count) noexcept;

// Takes what the socket delivered since the last look.
void dg_flux_take(dg_live_data &live) noexcept;

// The recording ended: unless the service has ended the turn, sends what is left and
// ForceEndTurn, and waits for its EndOfTurn. The transcript is the ended turns' words; the
// socket is closed after it. A key refused on the upgrade is reported as the upload reports
// it. Cancelling `cancel` ends the wait.
dg_live_result_data dg_flux_finish(dg_live_data &live, dg_live_timing_data &timing,
                                   const cancel_scope *cancel);

// Listening over an answer: the cleaned sound goes to a socket of its own, opened as the last
// question's was, whose StartOfTurn says where speech began and whose turns' words are kept
// (dg_live_overheard_take), as the other models' socket does. None of its turns is a question:
// the socket goes with the answer, and the next question opens another with the interrupting
// words' sound. False when no question's socket was ever opened to open it as.
bool dg_flux_overhear_begin(dg_live_data &live);

// As dg_live_overhear: sends cleaned sound as it comes; returns where the last StartOfTurn
// since the last call placed the speech, in frames of 10 ms from the start of the sound.
std::optional<std::uint64_t> dg_flux_overhear(dg_live_data &live, const std::int16_t *samples,
                                              std::size_t count) noexcept;

// Closes the socket at once: a turn it heard end after the answer is not to be told.
void dg_flux_overhear_end(dg_live_data &live);
