// Live transcription: the question's audio goes to the speech service over a socket while it
// is recorded, and the transcript arrives moments after the recording ends.
#pragma once

#include "net/session.hpp"
#include "net/ws_client.hpp"
#include "runtime/cancel.hpp"
#include "services/deepgram_listen.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct dg_flux_turn_data; // services/deepgram_flux.hpp

// Shown words as they are recognised (interim) and as they are settled (final), for a live
// display. Called on the thread that records.
using dg_live_words_hook = void (*)(void *context, std::string_view text, bool is_final) noexcept;

// How the live exchange of one question went, for the timings report.
struct dg_live_timing_data {
    double connect_s = 0;               // request to open socket
    std::optional<double> first_word_s; // recording start to the first words heard
    double final_s = 0;                 // Finalize to the transcript
};

enum class dg_live_outcome {
    transcript,  // the live transcript is complete
    key_refused, // the service refused the key (said as the upload would say it)
    fallback,    // upload the recording instead; `reason` says why
    interrupted
};

struct dg_live_result_data {
    dg_live_outcome outcome = dg_live_outcome::fallback;
    std::string transcript;
    std::string language; // in multilingual mode, the one heard in the question, if said
    std::string reason;
    failure why; // the service's refusal of the key, for the caller to show
};

// Words the service transcribed of the overheard sound, placed in it in frames of 10 ms from
// its start.
struct dg_live_overheard_words_data {
    std::string transcript;
    std::uint64_t first_frame = 0;
    std::uint64_t end_frame = 0;
    bool is_final = false;
};

// The socket of a run (a conversation keeps it from question to question) and the question
// under way.
struct dg_live_data {
    dg_live_data() = default;
    dg_live_data(const dg_live_data &) = delete;
    dg_live_data &operator=(const dg_live_data &) = delete;
    ~dg_live_data(); // ends the stream as dg_live_end does

    ws_client_data socket;
    bool connecting = false;
    bool failed = false;       // the socket is gone; the next question opens another
    bool refused = false;      // the service refused the upgrade: no more tries this run
    std::string failure;       // why, once failed
    long stall_timeout_s = 60; // the run's, for the final transcript: taken when the socket opens
    long refused_status = 0;
    std::string refused_body;
    std::chrono::steady_clock::time_point requested_at;
    double connect_s = 0;
    std::uint64_t frames_sent = 0;     // position in the stream the service sees
    std::vector<std::int16_t> pending; // samples not yet sent, less than one frame
    // The speaker has paused: audio goes in short frames, so the service's endpointing hears
    // the quiet as it comes, not up to a long frame later.
    bool pausing = false;
    // The question under way.
    bool active = false;
    std::uint64_t question_start_frame = 0;
    std::string finals;   // their transcripts, joined
    std::string interim;  // the words heard since the last final, not yet settled
    std::string language; // in multilingual mode, the one heard in its latest words
    bool any_final = false;
    bool speech_final = false;   // the service heard the speaker stop (cleared when read)
    bool finalized = false;      // the final result after Finalize came
    bool finalize_asked = false; // this question's Finalize is on its way
    // Where the last result the service called the end of speech ends, in seconds of the
    // stream, while no words came after it.
    std::optional<double> settled_until;
    std::optional<std::chrono::steady_clock::time_point> finalize_sent_at;
    std::chrono::steady_clock::time_point recording_started_at;
    std::optional<std::chrono::steady_clock::time_point> first_word_at;
    dg_live_words_hook on_words = nullptr;
    void *words_context = nullptr;
    // Listening over an answer: the cleaned sound the service hears, from this stream frame;
    // where it last heard speech begin, in seconds of the stream, until taken.
    bool overhearing = false;
    std::uint64_t overhear_start_frame = 0;
    std::optional<double> speech_started_s;
    std::vector<dg_live_overheard_words_data> overheard_words; // until taken
    // While the transcript is awaited: waits up to `timeout_ms` for `fd` to be readable, doing
    // other work meanwhile (an answer asked early); poll(2) when unset.
    void (*wait_hook)(void *context, int fd, int timeout_ms) noexcept = nullptr;
    void *wait_context = nullptr;
    // With a turn-taking model: the turn as the service tells it (the socket is its own).
    std::shared_ptr<dg_flux_turn_data> flux;
};

// The question's words so far: the settled ones and those still being heard.
std::string dg_live_transcript_so_far(const dg_live_data &live);

// Whether the service's final results already hold every word of speech that ended
// `silent_ms` before the audio sent so far: it called the end of speech there or later, and
// heard no words since.
bool dg_live_settled(const dg_live_data &live, unsigned silent_ms);

// Begins a question: opens the socket unless one is open. False, with the reason given in
// verbose mode, when this question cannot be transcribed live (it is then uploaded).
bool dg_live_begin(dg_live_data &live, const dg_listen_options &listen, curl_session_data &session);

// Sends recorded samples in frames of 20 ms or more, as they come.
void dg_live_audio(dg_live_data &live, const std::int16_t *samples, std::size_t count) noexcept;

// Takes what the socket delivered since the last look, between pieces of audio (its event_fd
// is readable while something waits).
void dg_live_take(dg_live_data &live) noexcept;

// The recording ended: sends what is left and Finalize, and waits for the transcript: the
// final result after Finalize, or 500 ms after it once any final result came. When the
// service has already called the end of speech past `speech_end_frame` (frames into the
// question) and heard no words since, the transcript is complete without waiting (said in
// verbose mode). A key
// refused on the upgrade is reported here as the upload reports it. Cancelling `cancel` ends
// the wait.
dg_live_result_data dg_live_finish(dg_live_data &live, dg_live_timing_data &timing,
                                   std::uint64_t speech_end_frame, const cancel_scope *cancel);

// Listening over an answer: the microphone's sound, cleaned of the answer's echo, goes to the
// service too, for its word on where speech begins (SpeechStarted) and the words it hears
// (dg_live_overheard_take). None of it is a question: it ends with a Finalize, and the next
// question begins after it. False when the socket is not there to take it.
bool dg_live_overhear_begin(dg_live_data &live);

// Sends cleaned sound in short frames, as it comes; returns where the service last heard speech
// begin, in frames of 10 ms from the start of the overheard sound, when it said so since the
// last call.
std::optional<std::uint64_t> dg_live_overhear(dg_live_data &live, const std::int16_t *samples,
                                              std::size_t count) noexcept;

// The words the service transcribed of the overheard sound since the last call, oldest first
// (taken as dg_live_overhear sends).
std::vector<dg_live_overheard_words_data> dg_live_overheard_take(dg_live_data &live);

// Sends what is left, then Finalize: what the service makes of the overheard sound comes
// before the next question and is not taken for it.
void dg_live_overhear_end(dg_live_data &live);

// Sends CloseStream and closes the socket normally; waits up to a second for the close.
void dg_live_end(dg_live_data &live);

// Turns a speech service base URL into the live listen address.
std::string dg_live_url(const dg_listen_options &listen);
