// The answer spoken while it is written: the language model's event stream cut into
// sentences, each sent to the speak endpoint once complete and played, in order, on one
// playback device kept open across them.
#pragma once

#include "app/settings.hpp"
#include "net/session.hpp"
#include "runtime/cancel.hpp"
#include "runtime/failure.hpp"
#include "runtime/handles.hpp"
#include "services/anthropic_messages.hpp"

#include <alsa/asoundlib.h>
#include <poll.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct dg_live_data;

// What became of a streamed answer.
struct streamed_answer_data {
    std::optional<std::string> answer; // the whole text, once the model finished it
    std::string spoken;                // the pieces that began to play, joined by spaces
    std::uint64_t pieces = 0;          // pieces sent to be spoken
    bool playback_failed = false;      // the device failed (reported by the sound layer)
    // Listening while it played: the user spoke over it, and these are the words (from just
    // before they began); `spoken` is then what was heard of the answer.
    bool barged_in = false;
    std::vector<std::int16_t> interrupting;
    double listening_work_s = 0; // processor time of the listening, for --verbose
    double listened_s = 0;
    std::optional<int> room_delay_ms;
    std::optional<double> echo_coupling_db; // the room's, and what the canceller took off
    std::optional<double> echo_cancellation_db;
    std::optional<std::chrono::steady_clock::time_point> first_token_at;
    std::optional<std::chrono::steady_clock::time_point> first_audio_byte_at;
    std::optional<std::chrono::steady_clock::time_point> first_sample_at;
    failure told; // what went wrong, as the user was told it
    // The local voice spoke some of it, and why when the speech service could not.
    bool local_voice = false;
    std::optional<std::string> local_voice_reason;
};

// Asks for the answer to the question (within the conversation, when given) as an event
// stream, or takes a whole JSON reply from a gateway that does not stream, and speaks it
// piece by piece on the playback device: at most two pieces are requested beyond the one
// playing, and pieces play in order whatever order their audio arrives in. Prints the answer
// line once the answer is complete. Returns true once the whole answer has played; false
// after saying why not (an interrupt is left to the caller to report), with what was spoken
// in `out`. With `listen_on` (a capture device, open and stopped) it listens while it plays,
// and stops the answer, every transfer and the sound at once when the user speaks over it,
// leaving the device recording for the next question.
struct streamed_answer_hooks_data {
    // Told when the first sample of the answer reaches the device.
    void (*on_speaking)(void *context) noexcept = nullptr;
    void *context = nullptr;
    // The live transcription's socket, when the answer is listened over: the speech service
    // hears the cleaned sound too, and its word on where speech began is a second opinion.
    dg_live_data *overheard_by = nullptr;
};

bool streamed_answer_speak(std::string_view question, const settings_data &settings,
                           curl_session_data &session, const ai_conversation_data *conversation,
                           const cancel_scope &turn, streamed_answer_data &out,
                           const streamed_answer_hooks_data &hooks = {},
                           snd_pcm_t *listen_on = nullptr);

// An answer asked for before the question is known to have ended: its transfers run while
// the caller pumps them, and nothing of it is played or printed until it is released (an
// answer dropped or failed while held says nothing: the question is asked again).
struct streamed_answer_loop_data;
struct streamed_answer_loop_free {
    void operator()(streamed_answer_loop_data *loop) const noexcept;
};
struct streamed_answer_held_data {
    std::unique_ptr<streamed_answer_loop_data, streamed_answer_loop_free> loop;
    std::string question;
    streamed_answer_data out;
    std::string said; // its lines for standard error, told only if it is released
};

// Asks for the answer as streamed_answer_speak does, holding it: at most its first piece is
// sent to be spoken, and nothing is played. False when it could not be asked (said why).
bool streamed_answer_hold(streamed_answer_held_data &held, std::string_view question,
                          const settings_data &settings, curl_session_data &session,
                          const ai_conversation_data *conversation, const cancel_scope &turn);

// Moves a held answer's transfers on without waiting, and tells whether it is still usable
// (not failed). Nothing happens when none is held.
bool streamed_answer_pump(streamed_answer_held_data &held);

// Waits up to `timeout_ms` for one of `fds` to be ready (their revents say which) or the
// held answer's transfers to move, then pumps them.
void streamed_answer_wait(streamed_answer_held_data &held, pollfd *fds, unsigned count,
                          int timeout_ms);

// Drops a held answer: every transfer of it is cancelled, nothing of it played or printed.
void streamed_answer_cancel(streamed_answer_held_data &held);

// Plays a held answer and finishes it as streamed_answer_speak would have.
bool streamed_answer_release(streamed_answer_held_data &held, streamed_answer_data &out,
                             const streamed_answer_hooks_data &hooks = {},
                             snd_pcm_t *listen_on = nullptr);
